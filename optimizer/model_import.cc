/*
 * Turns protobuf messages into Graph and Tensor objects, with one GraphFromProto call per graph.
 * ImportModel checks the IR version and gathers the opsets in a context that goes down unchanged
 * to each nested graph. GraphFromProto first enters inputs, initializers and node outputs in a
 * name table of its own, and only then connects node inputs and graph outputs by name.
 * ConvertAttribute calls back into GraphFromProto for graph attributes, so nesting is handled by
 * recursion. The proto must stay alive and unchanged during the import, because table keys and the
 * list of created nodes point into it.
 */
#include "optimizer/model_import.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "optimizer/ir_access.h"

namespace onnx {
namespace optimization {
namespace {

// Shared by reference through the recursion, so a sub-graph gets the same opset list and the same
// initializer rule as the main graph.
struct ImportContext {
  int64_t ir_version;
  std::vector<OpSetID> opsets;
};

// Declared early because ConvertAttribute and GraphFromProto call each other.
std::unique_ptr<Graph> GraphFromProto(const GraphProto& proto, bool nested,
                                      const ImportContext& ctx);
void FillTensor(const TensorProto& proto, Tensor* t);

// Keeps the rank: a shape of N, 3 and an unset dimension gives three entries, symbolic, fixed and
// unknown. A shape without dimensions gives an empty list, which ApplyType still sets, whereas a
// missing shape leaves the sizes untouched.
std::vector<Dimension> DimsFromShape(const TensorShapeProto& shape) {
  std::vector<Dimension> dims;
  dims.reserve(shape.dim_size());
  for (const auto& d : shape.dim()) {
    if (d.has_dim_value()) {
      dims.emplace_back(d.dim_value());
    } else if (d.has_dim_param()) {
      dims.emplace_back(d.dim_param());
    } else {
      dims.emplace_back();
    }
  }
  return dims;
}

// Overwrites only what the type carries, so a later entry with just an element type keeps the
// shape set earlier.
void ApplyType(Value* value, const TypeProto& type) {
  if (!type.has_tensor_type()) return;
  const auto& tensor_type = type.tensor_type();
  if (tensor_type.has_elem_type()) value->setElemType(tensor_type.elem_type());
  if (tensor_type.has_shape()) value->setSizes(DimsFromShape(tensor_type.shape()));
}

template <typename Field, typename Vec>
void CopyField(const Field& field, Vec* out) {
  out->assign(field.begin(), field.end());
}

void ConvertAttribute(const AttributeProto& attr, Node* node, const ImportContext& ctx) {
  Symbol name(attr.name());
  switch (attr.type()) {
    case AttributeProto::FLOAT: node->f_(name, attr.f()); break;
    case AttributeProto::FLOATS: {
      // The graph stores float attributes as doubles, so each element is widened here.
      std::vector<double> v(attr.floats().begin(), attr.floats().end());
      node->fs_(name, std::move(v));
      break;
    }
    case AttributeProto::INT: node->i_(name, attr.i()); break;
    case AttributeProto::INTS: {
      std::vector<int64_t> v(attr.ints().begin(), attr.ints().end());
      node->is_(name, std::move(v));
      break;
    }
    case AttributeProto::STRING: node->s_(name, attr.s()); break;
    case AttributeProto::STRINGS: {
      std::vector<std::string> v(attr.strings().begin(), attr.strings().end());
      node->ss_(name, std::move(v));
      break;
    }
    case AttributeProto::TENSOR:
      // Filled in place: the attribute owns a non-const tensor, so no copy is made.
      node->t_(name, Tensor());
      FillTensor(attr.t(), const_cast<Tensor*>(&node->t(name)));
      break;
    case AttributeProto::TENSORS: {
      std::vector<Tensor> v;
      v.reserve(attr.tensors_size());
      for (const auto& t : attr.tensors()) v.push_back(TensorFromProto(t));
      node->ts_(name, std::move(v));
      break;
    }
    case AttributeProto::GRAPH:
      // Passing true for nested makes names unknown to the sub-graph become captured values
      // instead of errors. The sub-graph's table starts without the outer names, so each outer
      // name it reads takes that path.
      node->g_(name, std::shared_ptr<Graph>(GraphFromProto(attr.g(), true, ctx)));
      break;
    case AttributeProto::GRAPHS: {
      std::vector<std::shared_ptr<Graph>> v;
      v.reserve(attr.graphs_size());
      for (const auto& g : attr.graphs()) v.emplace_back(GraphFromProto(g, true, ctx));
      node->gs_(name, std::move(v));
      break;
    }
    case AttributeProto::TYPE_PROTO: node->tp_(name, attr.tp()); break;
    case AttributeProto::TYPE_PROTOS: {
      std::vector<TypeProto> v(attr.type_protos().begin(), attr.type_protos().end());
      node->tps_(name, std::move(v));
      break;
    }
    case AttributeProto::SPARSE_TENSOR:
    case AttributeProto::SPARSE_TENSORS:
      throw std::invalid_argument("attribute '" + attr.name() +
                                  "' holds a sparse tensor, which is not supported");
    default: throw std::invalid_argument("attribute '" + attr.name() + "' has an undefined type");
  }
}

// Name-to-value table of one graph's import: open addressing with linear probing. Each slot
// keeps the name's hash next to the value, so a probe reads a name only on a hash match and a
// lookup in a large graph touches one place of the table instead of a bucket, a list node and
// the key. Keys view strings that outlive the table (the proto's names, literals).
class NameTable {
 public:
  explicit NameTable(size_t expected) { Resize(CapacityFor(expected)); }

  Value* Find(std::string_view name) const {
    // For an absent name Probe stops on a free slot, whose null value is the "not found" answer.
    const Slot& slot = _slots[Probe(name, Hash(name))];
    return slot.value;
  }
  // Maps the name to the value, replacing an earlier mapping.
  void Set(std::string_view name, Value* value) {
    const size_t hash = Hash(name);
    size_t i = Probe(name, hash);
    if (_slots[i].value == nullptr) {
      // At most three quarters of the slots are filled: with 16 slots, 12 names fit and the 13th
      // doubles the table to 32. A free slot therefore remains, and without one Probe would loop
      // forever on an absent name.
      if (_size + 1 > _slots.size() / 4 * 3) {
        Resize(_slots.size() * 2);
        // Resizing moves the entries, so the index found before it no longer applies.
        i = Probe(name, hash);
      }
      ++_size;
    }
    _slots[i] = Slot{hash, name, value};
  }

 private:
  struct Slot {
    size_t hash = 0;
    std::string_view name;
    Value* value = nullptr;  // null: free slot (a mapped value is never null)
  };

  static size_t Hash(std::string_view name) { return std::hash<std::string_view>()(name); }
  // Applies the same three-quarter limit as Set, with room for one more name: a count of 11 gives
  // 16 slots, a count of 12 gives 32. Doubling from 16 keeps the capacity a power of two, as the
  // masks in Probe and Resize require.
  static size_t CapacityFor(size_t count) {
    size_t capacity = 16;
    while (capacity / 4 * 3 < count + 1) capacity *= 2;
    return capacity;
  }
  // The slot holding the name, or the free slot where it belongs.
  size_t Probe(std::string_view name, size_t hash) const {
    const size_t mask = _slots.size() - 1;
    // The mask wraps the probe round: in 16 slots a hash of 31 starts at slot 15 and goes on at
    // slot 0.
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = _slots[i];
      if (slot.value == nullptr || (slot.hash == hash && slot.name == name)) return i;
    }
  }
  // Places entries by their stored hashes without comparing names, since the names in the table
  // are already distinct. The constructor also comes through here, with no old entries to move.
  void Resize(size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(_slots);
    const size_t mask = capacity - 1;
    for (const Slot& slot : old) {
      if (slot.value == nullptr) continue;
      size_t i = slot.hash & mask;
      while (_slots[i].value != nullptr) i = (i + 1) & mask;
      _slots[i] = slot;
    }
  }

  std::vector<Slot> _slots;
  size_t _size = 0;
};

// Stands in for an outer value inside a sub-graph. No pointer to the outer value is kept here; the
// shared name is the only link, so it must be set exactly as the proto spells it.
Value* CapturedValue(Graph* graph, const std::string& name) {
  Node* captured = CreateNode(graph, kCaptured, 1);
  graph->appendNode(captured);
  captured->outputs()[0]->setUniqueName(name);
  return captured->outputs()[0];
}

std::unique_ptr<Graph> GraphFromProto(const GraphProto& proto, bool nested,
                                      const ImportContext& ctx) {
  std::unique_ptr<Graph> graph(new Graph());
  graph->opset_versions_mutable() = ctx.opsets;
  if (proto.has_name()) graph->setName(proto.name());
  if (proto.has_doc_string()) graph->setDocString(proto.doc_string());

  // Counts inputs, initializers, node outputs and the sentinel: 2 inputs, 3 initializers and 4
  // outputs give 10. Captured values are not known yet, so they may still make the table grow.
  size_t value_count = static_cast<size_t>(proto.input_size()) + proto.initializer_size() + 1;
  for (const auto& node_proto : proto.node())
    value_count += static_cast<size_t>(node_proto.output_size());
  ReserveGraph(graph.get(), static_cast<size_t>(proto.node_size()) + 8, value_count + 8);

  // Keys view the names held by the (unchanged) proto, so no name is copied for the lookup.
  NameTable by_name(value_count);
  {
    Node* undefined = CreateNode(graph.get(), kUndefined, 1);
    graph->appendNode(undefined);
    undefined->outputs()[0]->setUniqueName("");
    by_name.Set("", undefined->outputs()[0]);
  }
  for (const auto& input : proto.input()) {
    Value* v = AddGraphInput(graph.get());
    ApplyType(v, input.type());
    v->setUniqueName(input.name());
    by_name.Set(input.name(), v);
  }
  for (const auto& init_proto : proto.initializer()) {
    Tensor init = TensorFromProto(init_proto);
    // Needs the inputs in the table already: an initializer named like an input adds only its
    // tensor, and the input's value stands for it. Below IR version 4 an initializer gets no value
    // here even when no input has its name, so a node of the main graph reading it is reported as
    // undefined.
    if (ctx.ir_version >= 4 && by_name.Find(init_proto.name()) == nullptr) {
      by_name.Set(init_proto.name(), AddInitializerValue(graph.get(), init));
    } else {
      AddInitializer(graph.get(), init);
    }
  }

  // The nodes are created in a loop of their own, before their names, attributes and tensors,
  // so that they lie next to each other in memory in list order: every pass walks the list, and
  // on a graph larger than the CPU caches the walk then streams instead of jumping.
  std::vector<std::pair<Node*, const NodeProto*>> created;
  created.reserve(proto.node_size());
  for (const auto& node_proto : proto.node()) {
    Node* node = CreateNode(graph.get(), Symbol(node_proto.op_type()), node_proto.output_size());
    graph->appendNode(node);
    created.emplace_back(node, &node_proto);
  }
  for (const auto& entry : created) {
    Node* node = entry.first;
    const NodeProto& node_proto = *entry.second;
    for (int j = 0; j < node_proto.output_size(); ++j) {
      Value* out = node->outputs()[j];
      out->setElemType(TensorProto_DataType_UNDEFINED);
      out->setUniqueName(node_proto.output(j));
      by_name.Set(node_proto.output(j), out);
    }
    for (const auto& attr : node_proto.attribute()) ConvertAttribute(attr, node, ctx);
    if (node_proto.has_doc_string()) node->setDocString(node_proto.doc_string());
    if (node_proto.has_name()) node->setName(node_proto.name());
    if (node_proto.has_domain()) node->setDomain(node_proto.domain());
  }
  // Runs after all node outputs are in the table, so a node may read a value produced later in the
  // list. Wired any earlier, such a name would throw, or in a sub-graph be taken for a captured
  // one.
  for (const auto& entry : created) {
    for (const auto& input : entry.second->input()) {
      Value* value = by_name.Find(input);
      if (value == nullptr) {
        if (!nested) throw std::invalid_argument("Input " + input + " is undefined!");
        value = CapturedValue(graph.get(), input);
        // Entered in the table so that later readers of the name share this one captured value.
        by_name.Set(input, value);
      }
      entry.first->addInput(value);
    }
  }
  for (const auto& output : proto.output()) {
    Value* value = by_name.Find(output.name());
    if (value == nullptr) {
      if (!nested) throw std::invalid_argument("Output " + output.name() + " is undefined!");
      value = CapturedValue(graph.get(), output.name());
      by_name.Set(output.name(), value);
    }
    ApplyType(value, output.type());
    graph->registerOutput(value);
  }
  // Comes last, so its types replace those given by the input and output entries for the same
  // name. Unknown names are skipped and do not create captured values.
  for (const auto& info : proto.value_info()) {
    Value* value = by_name.Find(info.name());
    if (value == nullptr) continue;
    ApplyType(value, info.type());
  }
  return graph;
}

}  // namespace

Tensor TensorFromProto(const TensorProto& proto) {
  Tensor t;
  FillTensor(proto, &t);
  return t;
}

namespace {

// Expects a fresh tensor: name, raw data and segment are set only when present, so old ones would
// survive.
void FillTensor(const TensorProto& proto, Tensor* out) {
  Tensor& t = *out;
  t.sizes().assign(proto.dims().begin(), proto.dims().end());
  t.elem_type() = proto.data_type();
  switch (proto.data_type()) {
    case TensorProto_DataType_FLOAT:
    // A complex number takes two consecutive floats, so a tensor of 2 complex elements has 4
    // entries here.
    case TensorProto_DataType_COMPLEX64: CopyField(proto.float_data(), &t.floats()); break;
    case TensorProto_DataType_FLOAT16:
    case TensorProto_DataType_BFLOAT16:
    case TensorProto_DataType_BOOL:
    case TensorProto_DataType_INT8:
    case TensorProto_DataType_INT16:
    case TensorProto_DataType_INT32:
    case TensorProto_DataType_UINT8:
    // The narrow types share the 32-bit field. The 16-bit floats are held as bit patterns, not
    // converted numbers: a FLOAT16 of 1.0 is 15360 (0x3C00).
    case TensorProto_DataType_UINT16: CopyField(proto.int32_data(), &t.int32s()); break;
    case TensorProto_DataType_INT64: CopyField(proto.int64_data(), &t.int64s()); break;
    case TensorProto_DataType_UINT32:
    case TensorProto_DataType_UINT64: CopyField(proto.uint64_data(), &t.uint64s()); break;
    case TensorProto_DataType_DOUBLE:
    case TensorProto_DataType_COMPLEX128: CopyField(proto.double_data(), &t.doubles()); break;
    case TensorProto_DataType_STRING: CopyField(proto.string_data(), &t.strings()); break;
    default:
      throw std::invalid_argument("tensor '" + proto.name() + "' has an undefined element type");
  }
  // Raw bytes are copied undecoded. The switch above has run by then, so an undefined element type
  // is rejected for raw data too.
  if (proto.has_raw_data()) t.set_raw_data(proto.raw_data());
  if (proto.has_name()) t.setName(proto.name());
  if (proto.has_segment())
    t.set_segment_begin_and_end(proto.segment().begin(), proto.segment().end());
}

}  // namespace

std::unique_ptr<Graph> ImportModel(const ModelProto& model) {
  if (!model.has_ir_version() || model.ir_version() <= 1) {
    throw std::invalid_argument(
        "the model has no usable IR version (ir_version must be 2 or higher)");
  }
  ImportContext ctx{model.ir_version(), {}};
  for (const auto& opset : model.opset_import())
    ctx.opsets.emplace_back(opset.domain(), opset.version());
  // With nested false, an unresolved name throws, as there is no enclosing graph to capture from.
  return GraphFromProto(model.graph(), false, ctx);
}

}  // namespace optimization
}  // namespace onnx
