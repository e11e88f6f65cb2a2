#include "postprocess/graph/shape_conflicts.h"

#include <onnx/defs/schema.h>
#include <onnx/defs/shape_inference.h>
#include <onnx/shape_inference/implementation.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "common/text.h"
#include "postprocess/safe_shape_inference.h"

namespace tarvel2onnx {
namespace {

// The operators of the default domain whose inference changed at opsets 18 and 19: new inputs
// or attributes that change the output shapes (the axes of the reductions, Pad and Resize;
// Split's "num_outputs"; the ceil mode of LpPool, the dilations of AveragePool), or types (the
// optionals taking tensors, DequantizeLinear's output following its scale). The other changes
// at these opsets add element types or attributes that concern values only (Cast, CastLike,
// Constant, Equal, Identity, If, Loop, QuantizeLinear, Reshape, Scan, ScatterElements,
// ScatterND, Shape, Size), so the library's older schema infers them as the new version does.
struct Change {
  const char* op;
  int version;
};
constexpr Change kInferenceChanges[] = {
    {"LpPool", 18},
    {"OptionalGetElement", 18},
    {"OptionalHasElement", 18},
    {"Pad", 18},
    {"ReduceL1", 18},
    {"ReduceL2", 18},
    {"ReduceLogSum", 18},
    {"ReduceLogSumExp", 18},
    {"ReduceMax", 18},
    {"ReduceMean", 18},
    {"ReduceMin", 18},
    {"ReduceProd", 18},
    {"ReduceSumSquare", 18},
    {"Resize", 18},
    {"Split", 18},
    {"AveragePool", 19},
    {"DequantizeLinear", 19},
    {"Pad", 19},
    {"Resize", 19},
};
constexpr int kNewestListedOpset = 19;

bool IsDefaultDomain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

// Whether the library's inference of a node of the operator at the model's opset of its domain
// is the operator's own.
bool Trusted(const std::string& op, int version, const std::string& domain) {
  const auto& known = onnx::OpSchemaRegistry::DomainToVersionRange::Instance().Map();
  auto range = known.find(IsDefaultDomain(domain) ? "" : domain);
  if (range == known.end()) return false;
  const int newest = range->second.second;
  if (version <= newest) return true;
  if (!IsDefaultDomain(domain) || version > kNewestListedOpset) return false;
  for (const Change& change : kInferenceChanges) {
    if (op == change.op && change.version > newest && change.version <= version) return false;
  }
  return true;
}

// The attribute by which a node tells the check which node it is (its index in the run's list);
// inference functions read attributes by their own names only.
constexpr char kNodeMark[] = "tarvel2onnx.check.node";

// The dims of a shape whose dims are known, as DimsText shows them.
std::string ShapeText(const onnx::TensorShapeProto& shape) {
  std::vector<int64_t> dims;
  for (const auto& dim : shape.dim()) dims.push_back(dim.dim_value());
  return DimsText(dims);
}

// The element count of a shape whose dims are all known, or -1.
int64_t ElementCount(const onnx::TypeProto* type) {
  if (type == nullptr || !type->has_tensor_type() || !type->tensor_type().has_shape()) return -1;
  int64_t count = 1;
  for (const auto& dim : type->tensor_type().shape().dim()) {
    if (!dim.has_dim_value() || dim.dim_value() < 0) return -1;
    if (dim.dim_value() != 0 && count > (int64_t{1} << 62) / dim.dim_value()) return -1;
    count *= dim.dim_value();
  }
  return count;
}

// The shape of input i when all its dims are known (and, with rank >= 0, it has that rank).
const onnx::TensorShapeProto* KnownShape(onnx::InferenceContext& ctx, size_t i, int rank) {
  if (i >= ctx.getNumInputs()) return nullptr;
  const onnx::TypeProto* type = ctx.getInputType(i);
  if (type == nullptr || !type->has_tensor_type() || !type->tensor_type().has_shape()) {
    return nullptr;
  }
  const onnx::TensorShapeProto& shape = type->tensor_type().shape();
  if (rank >= 0 && shape.dim_size() != rank) return nullptr;
  for (const auto& dim : shape.dim()) {
    if (!dim.has_dim_value() || dim.dim_value() < 0) return nullptr;
  }
  return &shape;
}

int64_t IntAttribute(onnx::InferenceContext& ctx, const char* name, int64_t otherwise) {
  const onnx::AttributeProto* attribute = ctx.getAttribute(name);
  return attribute != nullptr && attribute->has_i() ? attribute->i() : otherwise;
}

// One inference run of the check: the model's nodes, marked, and the failures noted.
class Run {
 public:
  explicit Run(onnx::ModelProto* model) : _model(model) { Mark(model->mutable_graph()); }

  // False when the inference itself threw (a type it cannot merge, for example).
  bool Infer();

  // A node's inference failed with `message`: noted for a node of the model (the first time).
  void Note(const onnx::InferenceContext& ctx, const std::string& message) {
    const onnx::AttributeProto* mark = ctx.getAttribute(kNodeMark);
    if (mark == nullptr || mark->i() < 0 || static_cast<size_t>(mark->i()) >= _nodes.size()) return;
    const size_t index = static_cast<size_t>(mark->i());
    if (_failed.insert(index).second) _failures.emplace_back(index, message);
  }

  // Reshape keeps the element count, which the library's inference does not compare.
  void CheckReshape(onnx::InferenceContext& ctx) {
    const int64_t in = ElementCount(ctx.getInputType(0));
    const onnx::TypeProto* out_type = ctx.getOutputType(0);
    const int64_t out = ElementCount(out_type);
    if (in < 0 || out < 0 || in == out) return;
    Note(ctx, "its input " + ShapeText(ctx.getInputType(0)->tensor_type().shape()) + " holds " +
                  std::to_string(in) + " elements, but its target shape " +
                  ShapeText(out_type->tensor_type().shape()) + " holds " + std::to_string(out));
  }

  // Gemm's inner dims, Conv's and BatchNormalization's channels must agree with the weights,
  // which the library's inference does not compare either.
  void CheckGemm(onnx::InferenceContext& ctx) {
    const onnx::TensorShapeProto* a = KnownShape(ctx, 0, 2);
    const onnx::TensorShapeProto* b = KnownShape(ctx, 1, 2);
    if (a == nullptr || b == nullptr) return;
    const int64_t ka = a->dim(IntAttribute(ctx, "transA", 0) != 0 ? 0 : 1).dim_value();
    const int64_t kb = b->dim(IntAttribute(ctx, "transB", 0) != 0 ? 1 : 0).dim_value();
    if (ka == kb) return;
    Note(ctx, "its input A " + ShapeText(*a) + " and its input B " + ShapeText(*b) +
                  " do not agree in their inner dimension (" + std::to_string(ka) + " against " +
                  std::to_string(kb) + ")");
  }
  void CheckChannels(onnx::InferenceContext& ctx, bool conv) {
    const onnx::TensorShapeProto* x = KnownShape(ctx, 0, -1);
    const onnx::TensorShapeProto* w = KnownShape(ctx, 1, -1);
    if (x == nullptr || w == nullptr || x->dim_size() < 2 || w->dim_size() < (conv ? 2 : 1)) return;
    const int64_t channels = x->dim(1).dim_value();
    const int64_t wanted =
        conv ? w->dim(1).dim_value() * IntAttribute(ctx, "group", 1) : w->dim(0).dim_value();
    if (channels == wanted) return;
    Note(ctx, "its input " + ShapeText(*x) + " has " + std::to_string(channels) +
                  " channels, but its " + (conv ? "weight " : "scale ") + ShapeText(*w) +
                  " takes " + std::to_string(wanted));
  }

  const std::vector<std::pair<size_t, std::string>>& failures() const { return _failures; }
  bool Failed(size_t index) const { return _failed.count(index) > 0; }
  const onnx::NodeProto& node(size_t index) const { return *_nodes[index]; }

 private:
  void Mark(onnx::GraphProto* graph) {
    for (auto& node : *graph->mutable_node()) {
      for (auto& attribute : *node.mutable_attribute()) {
        if (attribute.has_g()) Mark(attribute.mutable_g());
        for (auto& body : *attribute.mutable_graphs()) Mark(&body);
      }
      onnx::AttributeProto* mark = node.add_attribute();
      mark->set_name(kNodeMark);
      mark->set_type(onnx::AttributeProto::INT);
      mark->set_i(static_cast<int64_t>(_nodes.size()));
      _nodes.push_back(&node);
    }
  }

  onnx::ModelProto* _model;
  std::vector<const onnx::NodeProto*> _nodes;
  std::vector<std::pair<size_t, std::string>> _failures;
  std::set<size_t> _failed;
};

thread_local Run* g_run = nullptr;

// The guarded schemas (GuardedShapeInferenceSchemas), each inference function behind the check:
// a node the check does not trust is left uninferred, the failures of the others are noted.
class CheckRegistry : public onnx::ISchemaRegistry {
 public:
  const onnx::OpSchema* GetSchema(const std::string& key, const int max_version,
                                  const std::string& domain) const override {
    const onnx::OpSchema* schema =
        GuardedShapeInferenceSchemas()->GetSchema(key, max_version, domain);
    if (schema == nullptr) return nullptr;
    const bool trusted = Trusted(key, max_version, domain);
    // An untrusted operator is not inferred by its function body either.
    if (trusted && !schema->has_type_and_shape_inference_function()) return schema;
    auto& wrapped = _wrapped[{schema, trusted}];
    if (!wrapped) {
      wrapped.reset(new onnx::OpSchema(*schema));
      onnx::InferenceFunction inner;
      if (trusted) inner = schema->GetTypeAndShapeInferenceFunction();
      const std::string op = IsDefaultDomain(domain) ? key : "";
      wrapped->TypeAndShapeInferenceFunction([inner, op](onnx::InferenceContext& ctx) {
        if (!inner) return;
        try {
          inner(ctx);
        } catch (const onnx::InferenceError& e) {
          if (g_run != nullptr) g_run->Note(ctx, e.what());
          throw;
        }
        if (g_run == nullptr) return;
        if (op == "Reshape") g_run->CheckReshape(ctx);
        if (op == "Gemm") g_run->CheckGemm(ctx);
        if (op == "Conv" || op == "BatchNormalization") g_run->CheckChannels(ctx, op == "Conv");
      });
    }
    return wrapped.get();
  }

 private:
  // One wrapped copy per guarded schema, trusted or not, made on first use and kept for the
  // process.
  mutable std::map<std::pair<const onnx::OpSchema*, bool>, std::unique_ptr<onnx::OpSchema>>
      _wrapped;
};

bool Run::Infer() {
  static const CheckRegistry* registry = new CheckRegistry();
  g_run = this;
  bool ok = true;
  try {
    onnx::shape_inference::InferShapes(*_model, registry, onnx::ShapeInferenceOptions());
  } catch (const std::bad_alloc&) {
    g_run = nullptr;
    throw;
  } catch (const std::exception&) {
    ok = false;
  }
  g_run = nullptr;
  return ok;
}

std::string Describe(const onnx::NodeProto& node, const std::string& message) {
  std::string where = node.name().empty()
                          ? "at the " + node.op_type() + " node that writes " +
                                (node.output_size() > 0 ? node.output(0) : std::string("nothing"))
                          : "at the node " + node.name() + " (" + node.op_type() + ")";
  return where + ": " + message;
}

bool IsFloatType(int32_t type) {
  return type == onnx::TensorProto::FLOAT || type == onnx::TensorProto::FLOAT16 ||
         type == onnx::TensorProto::DOUBLE || type == onnx::TensorProto::BFLOAT16 ||
         type == onnx::TensorProto::COMPLEX64 || type == onnx::TensorProto::COMPLEX128;
}

// Raw data above this size is parked; the tensors inference reads are far smaller.
constexpr size_t kParkedBytes = 4096;

}  // namespace

std::string FindShapeConflict(onnx::ModelProto declared, onnx::ModelProto reshaped) {
  Run own(&declared);
  if (!own.Infer()) return "";
  Run fresh(&reshaped);
  fresh.Infer();
  for (const auto& failure : fresh.failures()) {
    if (!own.Failed(failure.first)) return Describe(fresh.node(failure.first), failure.second);
  }
  return "";
}

ParkedWeightData::ParkedWeightData(onnx::ModelProto* model) { Park(model->mutable_graph()); }

ParkedWeightData::~ParkedWeightData() {
  for (Parked& parked : _parked) {
    parked.tensor->mutable_raw_data()->swap(parked.raw_data);
    if (parked.had_location) {
      parked.tensor->set_data_location(parked.location);
    } else {
      parked.tensor->clear_data_location();
    }
  }
}

void ParkedWeightData::Park(onnx::GraphProto* graph) {
  for (auto& tensor : *graph->mutable_initializer()) Park(&tensor);
  for (auto& node : *graph->mutable_node()) {
    for (auto& attribute : *node.mutable_attribute()) {
      if (attribute.has_t()) Park(attribute.mutable_t());
      for (auto& tensor : *attribute.mutable_tensors()) Park(&tensor);
      if (attribute.has_g()) Park(attribute.mutable_g());
      for (auto& body : *attribute.mutable_graphs()) Park(&body);
    }
  }
}

void ParkedWeightData::Park(onnx::TensorProto* tensor) {
  if (!IsFloatType(tensor->data_type()) || tensor->raw_data().size() <= kParkedBytes) return;
  _parked.push_back({tensor, std::string(), tensor->has_data_location(), tensor->data_location()});
  _parked.back().raw_data.swap(*tensor->mutable_raw_data());
  tensor->set_data_location(onnx::TensorProto::EXTERNAL);
}

}  // namespace tarvel2onnx
