#pragma once
// Rewiring helpers shared by the passes.

#include <onnx/common/ir.h>

namespace onnx {
namespace optimization {

// Moves every use of old_value to new_value and returns true; new_value takes over the old
// value's shape and element type (when the old value has them) and, when the old value is a
// graph output, its name. Refuses (returns false, changes nothing) when both values are graph
// inputs or outputs; graph inputs here include initializers and values taken from an enclosing
// graph. Also refuses when the two values are the same or live in different graphs.
bool tryReplacingAllUsesWith(Value* old_value, Value* new_value);
// Same, with the values given as the first output of two nodes.
bool tryReplacingAllUsesWith(Node* old_node, Node* new_node);

}  // namespace optimization
}  // namespace onnx
