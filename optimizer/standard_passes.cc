/*
 * Implements graph rewrites that remove needless nodes and initializers or merge node pairs. The
 * pattern passes split the work: patternMatchPredicate is a cheap test on one node, and
 * runTransform, which relies on that test having held, checks the remaining conditions and
 * rewires. On success runTransform sets destroy to DestroyOne, leaving the matched node for its
 * caller to destroy; on false the graph is as before. The whole-graph passes do their own walk and
 * return how many items they removed.
 */
#include "optimizer/standard_passes.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "optimizer/ir_access.h"
#include "optimizer/pass_util.h"

namespace onnx {
namespace optimization {
namespace {

bool ProducedBy(const Value* value, NodeKind kind) { return value->node()->kind() == kind; }

// The main-domain opset version the graph imports, 0 when it imports none.
int64_t MainOpset(Graph& graph) {
  for (const auto& id : graph.opset_versions_mutable()) {
    // The empty domain and "ai.onnx" are two spellings of the default ONNX domain.
    if (id.domain().empty() || id.domain() == "ai.onnx") return id.version();
  }
  return 0;
}

// Opset 0, meaning no main-domain import was found, leaves just the three types accepted without a
// version test. INT32 is refused at opset 9 and accepted at 11; an undefined type falls to the
// default and is refused.
bool GemmTakesType(int32_t type, int64_t opset) {
  switch (type) {
    case TensorProto_DataType_FLOAT:
    case TensorProto_DataType_DOUBLE:
    case TensorProto_DataType_FLOAT16: return true;
    case TensorProto_DataType_INT32:
    case TensorProto_DataType_INT64:
    case TensorProto_DataType_UINT32:
    case TensorProto_DataType_UINT64: return opset >= 11;
    case TensorProto_DataType_BFLOAT16: return opset >= 13;
    default: return false;
  }
}

// A symbolic dimension does not match, since its size is unknown here.
bool IntDim(const Dimension& d, int64_t value) { return d.is_int && d.dim == value; }

// The value's known dims: its recorded shape, or the dims of the tensor of the Constant that
// produces it.
bool KnownDims(const Value* value, std::vector<Dimension>* dims) {
  if (value->has_sizes()) {
    *dims = value->sizes();
    return true;
  }
  // Only a Constant holding a tensor attribute helps here. The placeholder that TensorKeeper
  // leaves in such a Constant still has its dims and element type, so a stripped weight gives the
  // same answer.
  const Node* producer = value->node();
  if (producer->kind() == kConstant && producer->hasAttribute(kvalue) &&
      producer->kindOf(kvalue) == AttributeKind::t) {
    const auto& sizes = producer->t(kvalue).sizes();
    dims->assign(sizes.begin(), sizes.end());
    return true;
  }
  return false;
}

// The value's element type, taken from its Constant's tensor when the value has none recorded.
int32_t KnownType(const Value* value) {
  if (value->elemType() != TensorProto_DataType_UNDEFINED) return value->elemType();
  const Node* producer = value->node();
  if (producer->kind() == kConstant && producer->hasAttribute(kvalue) &&
      producer->kindOf(kvalue) == AttributeKind::t) {
    return producer->t(kvalue).elem_type();
  }
  return TensorProto_DataType_UNDEFINED;
}

// Walking backwards removes a whole dead chain in one sweep: if A feeds B and B feeds C, and C is
// unread, destroying C leaves B unread, and then A. This relies on producers standing before their
// readers in the node list.
unsigned int CleanGraph(Graph& graph) {
  unsigned int removed = 0;
  if (HasSubgraphs(&graph)) {
    for (Node* node : graph.nodes())
      ForEachSubgraph(node, [&](Graph& sub) { removed += CleanGraph(sub); });
  }
  for (auto it = graph.rbegin(); it != graph.rend();) {
    Node* node = *it;
    // Step on before the node may be destroyed, as the iterator must not be left on a removed
    // node.
    ++it;
    if (node->kind() == kUndefined || node->kind() == kCaptured) continue;
    bool read = false;
    for (const Value* out : node->outputs()) {
      if (UseCount(out) != 0) {
        read = true;
        break;
      }
    }
    if (!read) {
      DestroyNode(node);
      ++removed;
    }
  }
  return removed;
}

// Names captured at any depth are gathered, including ones that an intermediate sub-graph
// supplies. Such an extra name can only keep an initializer, not cause a removal.
void CollectCapturedNames(Graph& graph, std::unordered_set<std::string>* names) {
  for (Node* node : graph.nodes()) {
    if (node->kind() == kCaptured) names->insert(node->outputs()[0]->uniqueName());
    ForEachSubgraph(node, [&](Graph& sub) { CollectCapturedNames(sub, names); });
  }
}

}  // namespace

bool EliminateIdentity::patternMatchPredicate(Node* node) { return node->kind() == kIdentity; }

bool EliminateIdentity::runTransform(Node* node, Graph&, NodeDestroyType& destroy) {
  if (node->inputs().size() != 1 || node->outputs().size() != 1) return false;
  Value* input = node->inputs()[0];
  if (ProducedBy(input, kUndefined)) return false;
  // Refused when the input and the output both belong to the graph's interface; the Identity is
  // then what links the two names.
  if (!tryReplacingAllUsesWith(node->outputs()[0], input)) return false;
  destroy = DestroyOne;
  return true;
}

unsigned int EliminateDeadEnd::runOnGraph(Graph& graph) { return CleanGraph(graph); }

bool FuseConsecutiveTransposes::patternMatchPredicate(Node* node) {
  return node->kind() == kTranspose && !node->inputs().empty() &&
         ProducedBy(node->inputs()[0], kTranspose);
}

bool FuseConsecutiveTransposes::runTransform(Node* second, Graph&, NodeDestroyType& destroy) {
  Node* first = second->inputs()[0]->node();
  if (first->outputs().size() != 1 || second->outputs().size() != 1 || second->inputs().size() != 1)
    return false;
  // The first Transpose is changed in place, so another reader of its output would see wrongly
  // permuted data.
  if (!HasSingleUse(first->outputs()[0])) return false;
  // A Transpose without an explicit perm is left alone; the default reversal is not worked out
  // here.
  if (!first->hasAttribute(kperm) || first->kindOf(kperm) != AttributeKind::is) return false;
  if (!second->hasAttribute(kperm) || second->kindOf(kperm) != AttributeKind::is) return false;
  const std::vector<int64_t>& p1 = first->is(kperm);
  const std::vector<int64_t>& p2 = second->is(kperm);
  if (p1.size() != p2.size()) return false;
  std::vector<bool> seen(p2.size(), false);
  std::vector<int64_t> fused(p2.size());
  for (size_t i = 0; i < p2.size(); ++i) {
    // The range and duplicate tests prove that p2 is a permutation, and the equal lengths keep
    // p1[p2[i]] in bounds. With p1 = [0,2,1] and p2 = [1,0,2], fused becomes [p1[1], p1[0], p1[2]]
    // = [2,0,1].
    if (p2[i] < 0 || static_cast<size_t>(p2[i]) >= p2.size() || seen[p2[i]]) return false;
    seen[p2[i]] = true;
    fused[i] = p1[p2[i]];
  }
  // Rewire first: a refusal then leaves the first Transpose's perm untouched.
  if (!tryReplacingAllUsesWith(second->outputs()[0], first->outputs()[0])) return false;
  first->is_(kperm, std::move(fused));
  destroy = DestroyOne;
  return true;
}

bool FuseMatMulAddBiasIntoGemm::patternMatchPredicate(Node* node) {
  return node->kind() == kAdd && node->inputs().size() == 2 &&
         (ProducedBy(node->inputs()[0], kMatMul) || ProducedBy(node->inputs()[1], kMatMul));
}

bool FuseMatMulAddBiasIntoGemm::runTransform(Node* add, Graph& graph, NodeDestroyType& destroy) {
  if (add->outputs().size() != 1) return false;
  // Addition commutes, so either operand may be the product. A failed check moves on to the other
  // operand, which matters when both come from a MatMul.
  for (size_t side = 0; side < 2; ++side) {
    Value* product = add->inputs()[side];
    Value* bias = add->inputs()[1 - side];
    Node* matmul = product->node();
    if (matmul->kind() != kMatMul || matmul->inputs().size() != 2 || matmul->outputs().size() != 1)
      continue;
    if (!HasSingleUse(product)) continue;
    Value* a = matmul->inputs()[0];
    Value* b = matmul->inputs()[1];
    std::vector<Dimension> a_dims, b_dims, bias_dims;
    if (!KnownDims(a, &a_dims) || !KnownDims(b, &b_dims) || !KnownDims(bias, &bias_dims)) continue;
    if (a_dims.size() != 2 || b_dims.size() != 2) continue;
    const Dimension& cols = b_dims[1];
    if (!cols.is_int) continue;
    const int64_t n = cols.dim;
    // The bias must broadcast to the product's shape without enlarging it. For A [8,4] and B
    // [4,3], biases [3], [1,3] and [8,3] fit. For A [1,4], a [5,3] bias is refused: Add would
    // widen the result to [5,3], which Gemm cannot do.
    bool bias_fits = false;
    if (bias_dims.size() == 1) {
      bias_fits = IntDim(bias_dims[0], n);
    } else if (bias_dims.size() == 2 && IntDim(bias_dims[1], n)) {
      const Dimension& rows = a_dims[0];
      bias_fits = IntDim(bias_dims[0], 1) || (rows.is_int && IntDim(bias_dims[0], rows.dim));
    }
    if (!bias_fits) continue;
    const int32_t type = KnownType(a);
    if (!GemmTakesType(type, MainOpset(graph))) continue;
    if (KnownType(b) != type) continue;
    const int32_t bias_type = KnownType(bias);
    // An unknown bias type is tolerated, a conflicting one is not; A and B must both have the same
    // known type.
    if (bias_type != TensorProto_DataType_UNDEFINED && bias_type != type) continue;

    // With no attributes set, Gemm's defaults apply: no transposition and both scale factors 1,
    // which is A*B + bias.
    Node* gemm = CreateNode(&graph, kGemm, 1);
    gemm->addInput(a);
    gemm->addInput(b);
    gemm->addInput(bias);
    if (matmul->has_name()) gemm->setName(matmul->name());
    if (matmul->has_domain()) gemm->setDomain(matmul->domain());
    // At the Add's position the bias is already computed; it may be produced after the MatMul.
    gemm->insertBefore(add);
    Value* out = gemm->outputs()[0];
    // The rewiring helper passes on the name only for graph outputs; this keeps it for inner
    // values too.
    out->setUniqueName(add->outputs()[0]->uniqueName(), false);
    out->setElemType(type);
    if (!tryReplacingAllUsesWith(add->outputs()[0], out)) {
      DestroyNode(gemm);
      return false;
    }
    // The Add still reads the product, so its inputs are dropped before the MatMul is destroyed.
    add->removeAllInputs();
    DestroyNode(matmul);
    destroy = DestroyOne;
    return true;
  }
  return false;
}

unsigned int EliminateUnusedInitializer::runOnGraph(Graph& graph) {
  // Without initializers there is nothing to remove (and no need to collect every read name).
  if (graph.initializer_names().empty()) return 0;
  // Initializers are matched by name, so every name read by a node, captured by a sub-graph or
  // listed as a graph output is collected before deciding what is unused.
  std::unordered_set<std::string> read;
  const bool has_subgraphs = HasSubgraphs(&graph);
  for (Node* node : graph.nodes()) {
    for (const Value* in : node->inputs()) read.insert(in->uniqueName());
    if (has_subgraphs) ForEachSubgraph(node, [&](Graph& sub) { CollectCapturedNames(sub, &read); });
  }
  for (const Value* out : graph.outputs()) read.insert(out->uniqueName());
  std::unordered_set<std::string> unused;
  for (const auto& name : graph.initializer_names()) {
    if (!read.count(name)) unused.insert(name);
  }
  EraseInitializers(&graph, unused);
  return static_cast<unsigned int>(unused.size());
}

}  // namespace optimization
}  // namespace onnx
