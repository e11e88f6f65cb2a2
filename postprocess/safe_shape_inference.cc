#include "postprocess/safe_shape_inference.h"

#include <onnx/defs/schema.h>
#include <onnx/defs/shape_inference.h>
#include <onnx/shape_inference/implementation.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarvel2onnx {
namespace {

// Bytes per element of the fixed-width element types; 0 for the others (STRING, unknown).
uint64_t ElementWidth(int32_t type) {
  switch (type) {
    case onnx::TensorProto::UINT8:
    case onnx::TensorProto::INT8:
    case onnx::TensorProto::BOOL: return 1;
    case onnx::TensorProto::UINT16:
    case onnx::TensorProto::INT16:
    case onnx::TensorProto::FLOAT16:
    case onnx::TensorProto::BFLOAT16: return 2;
    case onnx::TensorProto::FLOAT:
    case onnx::TensorProto::INT32:
    case onnx::TensorProto::UINT32: return 4;
    case onnx::TensorProto::DOUBLE:
    case onnx::TensorProto::INT64:
    case onnx::TensorProto::UINT64:
    case onnx::TensorProto::COMPLEX64: return 8;
    case onnx::TensorProto::COMPLEX128: return 16;
    default: return 0;
  }
}

[[noreturn]] void Refuse(const std::string& what) {
  throw std::runtime_error("The ONNX model cannot be converted: " + what);
}

void CheckTensor(const onnx::TensorProto& tensor, const std::string& where) {
  uint64_t count = 1;
  bool overflow = false;
  for (int64_t d : tensor.dims()) {
    if (d < 0) Refuse("the tensor '" + tensor.name() + "' " + where + " has a negative dim.");
    if (d != 0 && count > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(d)) {
      overflow = true;
    }
    count *= static_cast<uint64_t>(d);
  }
  if (!tensor.has_raw_data() || tensor.data_location() == onnx::TensorProto::EXTERNAL) return;
  const uint64_t width = ElementWidth(tensor.data_type());
  if (width == 0) {
    Refuse("the tensor '" + tensor.name() + "' " + where +
           " holds raw data of an element type without a fixed width.");
  }
  const uint64_t bytes = tensor.raw_data().size();
  if (overflow || count > bytes / width || count * width != bytes) {
    Refuse("the raw data of the tensor '" + tensor.name() + "' " + where + " holds " +
           std::to_string(bytes) + " bytes, which is not its element count times " +
           std::to_string(width) + ".");
  }
}

using OpsetMap = std::map<std::string, int64_t>;

// For a node of an opset newer than the library knows: shape inference runs the newest schema
// the library has, whose newer versions may add inputs and attributes. What that schema's
// inference reads on trust must hold all the same: its leading inputs that are not optional,
// its outputs, its required attributes and the types of the attributes it declares.
void VerifyAgainstOlderSchema(const onnx::OpSchema& schema, const onnx::NodeProto& node) {
  if (node.input_size() < schema.min_input() || node.output_size() < schema.min_output()) {
    throw std::runtime_error("it has " + std::to_string(node.input_size()) + " inputs and " +
                             std::to_string(node.output_size()) + " outputs, fewer than the " +
                             std::to_string(schema.min_input()) + " and " +
                             std::to_string(schema.min_output()) + " its operator needs");
  }
  const auto& formal = schema.inputs();
  for (int i = 0; i < node.input_size() && static_cast<size_t>(i) < formal.size(); ++i) {
    if (node.input(i).empty() && formal[i].GetOption() == onnx::OpSchema::Single) {
      throw std::runtime_error("its input " + std::to_string(i) + " is required but has no name");
    }
  }
  for (const auto& entry : schema.attributes()) {
    if (!entry.second.required) continue;
    bool present = false;
    for (const auto& attr : node.attribute()) present = present || attr.name() == entry.first;
    if (!present) throw std::runtime_error("it lacks the required attribute '" + entry.first + "'");
  }
  for (const auto& attr : node.attribute()) {
    auto declared = schema.attributes().find(attr.name());
    if (declared != schema.attributes().end() && declared->second.type != attr.type()) {
      throw std::runtime_error("its attribute '" + attr.name() + "' is not of the declared type");
    }
  }
}

void CheckNodes(const google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes,
                const OpsetMap& opsets);

void CheckGraph(const onnx::GraphProto& graph, const OpsetMap& opsets) {
  for (const auto& init : graph.initializer()) CheckTensor(init, "of graph '" + graph.name() + "'");
  CheckNodes(graph.node(), opsets);
}

void CheckNodes(const google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes,
                const OpsetMap& opsets) {
  const auto& known = onnx::OpSchemaRegistry::DomainToVersionRange::Instance().Map();
  for (const auto& node : nodes) {
    const std::string where = "of node '" + node.name() + "' (" + node.op_type() + ")";
    for (const auto& attr : node.attribute()) {
      if (attr.has_t()) CheckTensor(attr.t(), where);
      for (const auto& t : attr.tensors()) CheckTensor(t, where);
      if (attr.has_g()) CheckGraph(attr.g(), opsets);
      for (const auto& g : attr.graphs()) CheckGraph(g, opsets);
    }
    const std::string domain = node.domain() == "ai.onnx" ? "" : node.domain();
    auto opset = opsets.find(domain);
    auto range = known.find(domain);
    if (opset == opsets.end() || range == known.end()) continue;
    // The version as shape inference takes it (an int).
    const int version = static_cast<int>(opset->second);
    const onnx::OpSchema* schema = onnx::OpSchemaRegistry::Schema(node.op_type(), version, domain);
    if (schema == nullptr) continue;  // left to the library, which skips what it does not know
    try {
      if (version > range->second.second) {
        VerifyAgainstOlderSchema(*schema, node);
      } else {
        schema->Verify(node);
      }
    } catch (const std::exception& e) {
      Refuse("the node " + where.substr(8) + " does not fit its operator: " + e.what());
    }
  }
}

}  // namespace

void CheckModelForShapeInference(const onnx::ModelProto& model) {
  OpsetMap opsets;
  for (const auto& entry : model.opset_import()) {
    const std::string domain = entry.domain() == "ai.onnx" ? "" : entry.domain();
    auto found = opsets.find(domain);
    if (found != opsets.end() && found->second != entry.version()) {
      // Which of the two the inference would use is not the model's to leave open.
      Refuse("the model imports the domain '" + entry.domain() + "' in two versions, " +
             std::to_string(found->second) + " and " + std::to_string(entry.version()) + ".");
    }
    opsets[domain] = entry.version();
  }
  CheckGraph(model.graph(), opsets);
  // Inference runs the bodies of the model's own functions where nodes call them, under the
  // function's opset imports.
  for (const auto& function : model.functions()) {
    OpsetMap function_opsets = opsets;
    for (const auto& entry : function.opset_import()) {
      function_opsets[entry.domain() == "ai.onnx" ? "" : entry.domain()] = entry.version();
    }
    CheckNodes(function.node(), function_opsets);
  }
}

namespace {

// The rank of input i as an inference function reads it (the dims of its tensor shape; a shaped
// type of another kind reads as an empty shape), or -1 when the function does not read it.
int InputRank(onnx::InferenceContext& ctx, size_t i) {
  if (!onnx::hasInputShape(ctx, i)) return -1;
  const onnx::TypeProto* type = ctx.getInputType(i);
  return type->has_tensor_type() ? type->tensor_type().shape().dim_size() : 0;
}

using Guard = std::function<void(onnx::InferenceContext&)>;

Guard SameRank(size_t data, size_t weight) {
  return [data, weight](onnx::InferenceContext& ctx) {
    const int data_rank = InputRank(ctx, data);
    const int weight_rank = InputRank(ctx, weight);
    if (data_rank >= 0 && weight_rank >= 0 && data_rank != weight_rank) {
      fail_shape_inference("the weight (input ", weight, ") has rank ", weight_rank,
                           " but the data (input ", data, ") has rank ", data_rank, ".");
    }
  };
}

Guard RankIs(size_t input, int rank) {
  return [input, rank](onnx::InferenceContext& ctx) {
    const int actual = InputRank(ctx, input);
    if (actual >= 0 && actual != rank) {
      fail_shape_inference("input ", input, " has rank ", actual, " instead of ", rank, ".");
    }
  };
}

// Every entry of the INTS attribute, when present, at least 1 (a stride of 0 divides by zero).
Guard PositiveInts(const char* name) {
  return [name](onnx::InferenceContext& ctx) {
    const onnx::AttributeProto* attr = ctx.getAttribute(name);
    if (attr == nullptr) return;
    for (int64_t v : attr->ints()) {
      if (v < 1) fail_shape_inference("the attribute ", name, " holds ", v, ".");
    }
  };
}

// The INT attribute, when present, at least 1 and small enough that its square fits in 64 bits.
Guard BlockSize(const char* name) {
  return [name](onnx::InferenceContext& ctx) {
    const onnx::AttributeProto* attr = ctx.getAttribute(name);
    if (attr != nullptr && (attr->i() < 1 || attr->i() > 3037000499)) {
      fail_shape_inference("the attribute ", name, " holds ", attr->i(), ".");
    }
  };
}

// Input i, when the node has it, has a tensor type (a value whose name is unknown where inference
// reaches it has no type at all), and with `shaped` a shape too.
Guard TensorTyped(size_t input, bool shaped = false) {
  return [input, shaped](onnx::InferenceContext& ctx) {
    if (ctx.getNumInputs() <= input) return;
    const onnx::TypeProto* type = ctx.getInputType(input);
    if (type == nullptr || !type->has_tensor_type() ||
        (shaped && !type->tensor_type().has_shape())) {
      fail_shape_inference("input ", input, " has no tensor type", shaped ? " with a shape." : ".");
    }
  };
}

Guard Both(Guard first, Guard second) {
  return [first, second](onnx::InferenceContext& ctx) {
    first(ctx);
    second(ctx);
  };
}

const std::map<std::string, Guard>& Guards() {
  static const auto* guards = new std::map<std::string, Guard>{
      {"Conv", Both(SameRank(0, 1), PositiveInts("strides"))},
      {"ConvInteger", Both(SameRank(0, 1), PositiveInts("strides"))},
      {"ConvTranspose", Both(SameRank(0, 1), PositiveInts("strides"))},
      {"QLinearConv", Both(SameRank(0, 3), PositiveInts("strides"))},
      {"AveragePool", PositiveInts("strides")},
      {"MaxPool", PositiveInts("strides")},
      {"LpPool", PositiveInts("strides")},
      // The indices have the data's shape.
      {"MaxUnpool", Both(Both(TensorTyped(0), TensorTyped(1, true)),
                         Both(SameRank(0, 1), PositiveInts("strides")))},
      {"STFT", RankIs(0, 3)},  // the signal is [batch, length, 1 or 2]
      {"DepthToSpace", BlockSize("blocksize")},
      {"SpaceToDepth", BlockSize("blocksize")},
  };
  return *guards;
}

class GuardedRegistry : public onnx::ISchemaRegistry {
 public:
  const onnx::OpSchema* GetSchema(const std::string& key, const int max_version,
                                  const std::string& domain) const override {
    const onnx::OpSchema* schema = onnx::OpSchemaRegistry::Schema(key, max_version, domain);
    if (schema == nullptr || !schema->has_type_and_shape_inference_function()) return schema;
    if (!domain.empty() && domain != "ai.onnx") return schema;
    auto guard = Guards().find(key);
    if (guard == Guards().end()) return schema;
    auto& wrapped = _wrapped[schema];
    if (!wrapped) {
      wrapped.reset(new onnx::OpSchema(*schema));
      onnx::InferenceFunction inner = schema->GetTypeAndShapeInferenceFunction();
      Guard check = guard->second;
      wrapped->TypeAndShapeInferenceFunction([check, inner](onnx::InferenceContext& ctx) {
        check(ctx);
        inner(ctx);
      });
    }
    return wrapped.get();
  }

 private:
  // One guarded copy per library schema, made on first use and kept for the process.
  mutable std::map<const onnx::OpSchema*, std::unique_ptr<onnx::OpSchema>> _wrapped;
};

}  // namespace

const onnx::ISchemaRegistry* GuardedShapeInferenceSchemas() {
  static const GuardedRegistry* registry = new GuardedRegistry();
  return registry;
}

void InferShapesSafely(onnx::ModelProto* model) {
  CheckModelForShapeInference(*model);
  onnx::shape_inference::InferShapes(*model, GuardedShapeInferenceSchemas(),
                                     onnx::ShapeInferenceOptions());
}

}  // namespace tarvel2onnx
