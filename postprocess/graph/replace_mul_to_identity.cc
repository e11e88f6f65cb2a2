/*
 * Drops multiplications by a scalar one by moving consumers to the other operand, with 1 as
 * BypassNeutral's neutral value.
 */
#include "postprocess/graph/replace_mul_to_identity.h"

#include "postprocess/graph/passes_util.h"

namespace onnx {
namespace optimization {

bool ReplaceMulToIdentity::patternMatchPredicate(Node* node) {
  return BinaryWithConstant(node, kMul);
}

bool ReplaceMulToIdentity::runTransform(Node* node, Graph&, NodeDestroyType&) {
  return BypassNeutral(node, 1);
}

}  // namespace optimization
}  // namespace onnx
