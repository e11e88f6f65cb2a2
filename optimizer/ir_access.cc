#include "optimizer/ir_access.h"

#include <map>
#include <stdexcept>
#include <unordered_map>

namespace onnx {
namespace optimization {
namespace {

// Explicit instantiation may name private members; the friend function hands the member
// pointer out.
template <typename Tag, typename Tag::type Member>
struct PrivateMember {
  friend typename Tag::type Get(Tag) { return Member; }
};

#define ONNX_OPT_PRIVATE(TagName, Type, Pointer) \
  struct TagName {                               \
    using type = Type;                           \
    friend type Get(TagName);                    \
  };                                             \
  template struct PrivateMember<TagName, Pointer>

ONNX_OPT_PRIVATE(ValueUsesTag, use_list Value::*, &Value::uses_in_current_graph_);
ONNX_OPT_PRIVATE(ValueOffsetTag, size_t Value::*, &Value::offset_);
ONNX_OPT_PRIVATE(NodeOutputsTag, std::vector<Value*> Node::*, &Node::outputs_);
ONNX_OPT_PRIVATE(NodeRemoveFromListTag, void (Node::*)(), &Node::removeFromList);
ONNX_OPT_PRIVATE(GraphFreeNodeTag, void (Graph::*)(Node*), &Graph::freeNode);
ONNX_OPT_PRIVATE(GraphFreeValueTag, void (Graph::*)(Value*), &Graph::freeValue);
ONNX_OPT_PRIVATE(GraphAllNodesTag, std::unordered_set<const Node*> Graph::*, &Graph::all_nodes);
ONNX_OPT_PRIVATE(GraphInitNamesTag, std::vector<std::string> Graph::*, &Graph::initializer_names_);
ONNX_OPT_PRIVATE(GraphInitsTag, std::vector<Tensor> Graph::*, &Graph::initializers_);
ONNX_OPT_PRIVATE(GraphInitNodeTag, Node* const Graph::*, &Graph::initializer_node_);
using OffsetMap = std::map<std::string, int>;
ONNX_OPT_PRIVATE(GraphInitOffsetsTag, OffsetMap Graph::*, &Graph::initializer_to_offset_map_);
ONNX_OPT_PRIVATE(GraphInputNodeTag, Node* const Graph::*, &Graph::input_);
ONNX_OPT_PRIVATE(GraphAllValuesTag, std::unordered_set<const Value*> Graph::*, &Graph::all_values);
using AttributeList = std::vector<AttributeValue::Ptr>;
ONNX_OPT_PRIVATE(NodeAttributesTag, AttributeList Attributes<Node>::*, &Attributes<Node>::values_);

#undef ONNX_OPT_PRIVATE

std::unordered_map<const Graph*, bool>* g_subgraph_cache = nullptr;
int g_cache_depth = 0;

}  // namespace

bool HasSubgraphs(const Graph* graph) {
  if (g_subgraph_cache == nullptr) return GraphHasSubgraphs(*graph);
  auto it = g_subgraph_cache->find(graph);
  if (it != g_subgraph_cache->end()) return it->second;
  bool has = GraphHasSubgraphs(*graph);
  g_subgraph_cache->emplace(graph, has);
  return has;
}

namespace {

// Moves the graph's node set and initializer names aside, so that the name search in the
// constructor of a new value only sees the nodes created while the guard lives; the destructor
// merges everything back. The stand-in set is kept between guards so that no bucket array is
// allocated per new node.
class NameSearchGuard {
 public:
  explicit NameSearchGuard(Graph* graph) : _graph(graph) {
    static std::unordered_set<const Node*>* spare = new std::unordered_set<const Node*>(8);
    _spare = spare;
    _spare->swap(_graph->*Get(GraphAllNodesTag()));
    _names.swap(_graph->*Get(GraphInitNamesTag()));
  }
  ~NameSearchGuard() {
    auto& created = _graph->*Get(GraphAllNodesTag());
    _spare->insert(created.begin(), created.end());
    _spare->swap(created);
    _spare->clear();
    auto& names = _graph->*Get(GraphInitNamesTag());
    for (auto& name : names) _names.push_back(std::move(name));
    _names.swap(names);
  }
  NameSearchGuard(const NameSearchGuard&) = delete;
  NameSearchGuard& operator=(const NameSearchGuard&) = delete;

 private:
  Graph* _graph;
  std::unordered_set<const Node*>* _spare;
  std::vector<std::string> _names;
};

// Removes the outputs of `owner` that `drop` selects (they must have no uses) and renumbers the
// rest.
template <typename Pred>
void DropOutputs(Graph* graph, Node* owner, Pred drop) {
  auto& outputs = owner->*Get(NodeOutputsTag());
  std::vector<Value*> kept;
  kept.reserve(outputs.size());
  for (Value* v : outputs) {
    if (drop(v)) {
      (graph->*Get(GraphFreeValueTag()))(v);
    } else {
      v->*Get(ValueOffsetTag()) = kept.size();
      kept.push_back(v);
    }
  }
  outputs.swap(kept);
}

}  // namespace

SubgraphCacheScope::SubgraphCacheScope() {
  if (g_cache_depth++ == 0) g_subgraph_cache = new std::unordered_map<const Graph*, bool>();
}

SubgraphCacheScope::~SubgraphCacheScope() {
  if (--g_cache_depth == 0) {
    delete g_subgraph_cache;
    g_subgraph_cache = nullptr;
  }
}

const use_list& CurrentGraphUses(const Value* value) {
  return const_cast<Value*>(value)->*Get(ValueUsesTag());
}

bool GraphHasSubgraphs(const Graph& graph) {
  // Reads the attribute list in place: `attributeNames()` would build a vector per node.
  for (const Node* node : graph.nodes()) {
    for (const auto& attribute : node->*Get(NodeAttributesTag())) {
      AttributeKind kind = attribute->kind();
      if (kind == AttributeKind::g || kind == AttributeKind::gs) return true;
    }
  }
  return false;
}

void ReserveGraph(Graph* graph, size_t nodes, size_t values) {
  (graph->*Get(GraphAllNodesTag())).reserve(nodes);
  (graph->*Get(GraphAllValuesTag())).reserve(values);
}

use_list Uses(const Value* value) {
  if (!HasSubgraphs(value->owningGraph())) return CurrentGraphUses(value);
  return value->uses();
}

size_t UseCount(const Value* value) {
  if (!HasSubgraphs(value->owningGraph())) return CurrentGraphUses(value).size();
  return value->uses().size();
}

bool IsGraphOutput(const Value* value) {
  const Node* ret = value->owningGraph()->return_node();
  for (const Use& use : CurrentGraphUses(value)) {
    if (use.user == ret) return true;
  }
  return false;
}

bool IsGraphInputLike(const Value* value) {
  NodeKind kind = value->node()->kind();
  return kind == kParam || kind == kCaptured;
}

void DestroyNode(Node* node) {
  Graph* graph = node->owningGraph();
  if (HasSubgraphs(graph)) {
    node->destroy();
    return;
  }
  auto& outputs = node->*Get(NodeOutputsTag());
  for (Value* v : outputs) {
    if (!CurrentGraphUses(v).empty()) {
      throw std::logic_error("destroying node whose output '" + v->uniqueName() +
                             "' is still used");
    }
  }
  while (!outputs.empty()) {
    Value* v = outputs.back();
    outputs.pop_back();
    (graph->*Get(GraphFreeValueTag()))(v);
  }
  node->removeAllInputs();
  (node->*Get(NodeRemoveFromListTag()))();
  (graph->*Get(GraphFreeNodeTag()))(node);
}

namespace {

// Deletes every node of the list, last first, with its outputs, and leaves the node and value
// sets holding only the graph's fixed nodes (return, inputs, initializers) and their values, when
// the sets hold nothing else (checked by counting); returns false, changing nothing, otherwise.
// This skips a hash lookup and erase in the large sets for each node and value.
bool DeleteListedNodes(Graph* graph) {
  auto& all_nodes = graph->*Get(GraphAllNodesTag());
  auto& all_values = graph->*Get(GraphAllValuesTag());
  Node* fixed[3] = {graph->return_node(), graph->*Get(GraphInputNodeTag()),
                    graph->*Get(GraphInitNodeTag())};
  size_t node_count = 3;
  size_t value_count = 0;
  for (Node* node : fixed) value_count += node->outputs().size();
  for (Node* node : graph->nodes()) {
    ++node_count;
    value_count += node->outputs().size();
  }
  if (node_count != all_nodes.size() || value_count != all_values.size()) return false;

  // The sets go first. Their bucket arrays are large blocks, and freeing a large block makes
  // glibc merge every small block freed before it; freed after the nodes, they would set that off
  // over all the small blocks of the graph, and the next graph would have to split them again.
  std::unordered_set<const Node*>().swap(all_nodes);
  std::unordered_set<const Value*>().swap(all_values);
  for (auto it = graph->rbegin(); it != graph->rend();) {
    Node* node = *it;
    ++it;
    (node->*Get(NodeRemoveFromListTag()))();
    for (Value* v : node->outputs()) delete v;
    delete node;
  }
  for (Node* node : fixed) {
    all_nodes.insert(node);
    for (Value* v : node->outputs()) {
      // Their uses were by the deleted nodes.
      (v->*Get(ValueUsesTag())).clear();
      all_values.insert(v);
    }
  }
  return true;
}

}  // namespace

void DismantleGraph(Graph* graph) {
  SubgraphCacheScope cache;
  if (HasSubgraphs(graph)) return;
  graph->return_node()->removeAllInputs();
  if (DeleteListedNodes(graph)) return;
  for (auto it = graph->rbegin(); it != graph->rend();) {
    Node* node = *it;
    ++it;
    bool used = false;
    for (const Value* v : node->outputs()) used = used || !CurrentGraphUses(v).empty();
    if (!used) DestroyNode(node);
  }
}

Node* CreateNode(Graph* graph, NodeKind kind, size_t num_outputs) {
  NameSearchGuard guard(graph);
  // The name search of each new output walks the outputs made before it: nothing for a few, but
  // quadratic in the output count of a wide Split, whose node stays out of the searched set
  // while its outputs are made.
  if (num_outputs <= 8) return graph->create(kind, num_outputs);
  Node* node = graph->create(kind, 0);
  auto& searched = graph->*Get(GraphAllNodesTag());
  searched.erase(node);
  for (size_t i = 0; i < num_outputs; ++i) node->addOutput();
  searched.insert(node);
  return node;
}

Value* AddGraphInput(Graph* graph) {
  NameSearchGuard guard(graph);
  return graph->addInput();
}

Value* AddInitializerValue(Graph* graph, Tensor& tensor) {
  NameSearchGuard guard(graph);
  return graph->addInitializerAndCreateValue(tensor);
}

void AddInitializer(Graph* graph, Tensor& tensor) {
  NameSearchGuard guard(graph);
  graph->addInitializer(tensor);
}

void EraseInitializers(Graph* graph, const std::unordered_set<std::string>& names) {
  if (names.empty()) return;
  auto& inits = graph->*Get(GraphInitsTag());
  auto& init_names = graph->*Get(GraphInitNamesTag());
  std::vector<Tensor> kept_inits;
  std::vector<std::string> kept_names;
  for (size_t i = 0; i < init_names.size(); ++i) {
    if (names.count(init_names[i])) continue;
    kept_inits.push_back(std::move(inits[i]));
    kept_names.push_back(std::move(init_names[i]));
  }
  inits.swap(kept_inits);
  init_names.swap(kept_names);

  auto unused_named = [&](Value* v) {
    return names.count(v->uniqueName()) != 0 && CurrentGraphUses(v).empty();
  };
  Node* init_node = graph->*Get(GraphInitNodeTag());
  DropOutputs(graph, init_node, unused_named);
  auto& offsets = graph->*Get(GraphInitOffsetsTag());
  offsets.clear();
  for (Value* v : init_node->outputs()) offsets[v->uniqueName()] = static_cast<int>(v->offset());
  DropOutputs(graph, graph->*Get(GraphInputNodeTag()), unused_named);
}

}  // namespace optimization
}  // namespace onnx
