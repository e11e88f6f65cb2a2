/*
 * Drops additions of a scalar zero by moving consumers to the other operand; BypassNeutral makes
 * all checks beyond the match.
 */
#include "postprocess/graph/replace_add_to_identity.h"

#include "postprocess/graph/passes_util.h"

namespace onnx {
namespace optimization {

bool ReplaceAddToIdentity::patternMatchPredicate(Node* node) {
  return BinaryWithConstant(node, kAdd);
}

bool ReplaceAddToIdentity::runTransform(Node* node, Graph&, NodeDestroyType&) {
  return BypassNeutral(node, 0);
}

}  // namespace optimization
}  // namespace onnx
