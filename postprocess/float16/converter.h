#pragma once
// Fp16Converter: turns an ONNX model computing in FLOAT into one computing in FLOAT16.
//
//   Fp16Converter converter(1e-7f, 10000.0f, {});
//   converter.Convert(&model);
//
// Float tensors are narrowed (initializers and tensor attributes, clamped to the two bounds), float
// value infos become FLOAT16, the main graph's FLOAT inputs and outputs stay FLOAT behind Casts,
// nodes of the blocked / sequence / custom / float32-only types stay FLOAT behind Casts of their
// own (sequences and optionals keep FLOAT elements everywhere), Casts to FLOAT become Casts to
// FLOAT16, and the main graph's nodes are put into dependency order. One object serves one model;
// the lists below may be adjusted between construction and Convert.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarvel2onnx {

class Fp16Converter {
 public:
  // One item of the breadth-first walk over the model, its graphs and their node attributes.
  struct WalkItem {
    std::string level;  // "model", "graph" or "attribute"
    onnx::ModelProto* model = nullptr;
    onnx::GraphProto* graph = nullptr;
    onnx::AttributeProto* attribute = nullptr;
  };

  Fp16Converter(float smallest_positive, float largest_finite,
                std::vector<std::string> blocked_op_types);
  ~Fp16Converter();

  // Replaces the custom operator types by the values of a framework-type -> ONNX-type map, in key
  // order; an empty map keeps the default list.
  void AddCustomOpTypes(const std::map<std::string, std::string>& custom_op_types);
  // The same for any holder of such a map in a member `_custom_op_types` (the model converter).
  template <typename Holder, typename = decltype(std::declval<const Holder&>()._custom_op_types)>
  void AddCustomOpTypes(const Holder& holder) {
    AddCustomOpTypes(holder._custom_op_types);
  }

  // Converts the model in place. Runs ONNX shape inference first (its exceptions leave Convert).
  void Convert(onnx::ModelProto* model);

  // Steps of Convert, usable on their own.
  bool HasFloat16Markers(const onnx::ModelProto& model) const;
  void InsertGraphIoCasts(onnx::ModelProto* model);
  void ConvertGraphs(onnx::ModelProto* model);
  void OrderNodesTopologically(onnx::ModelProto* model);

  // Narrows one FLOAT tensor with this converter's bounds and counts it.
  void NarrowTensor(onnx::TensorProto* tensor);
  bool ExceedsFloat16Range(const onnx::NodeProto& node) const;
  bool ReadFloatValues(const onnx::TensorProto& tensor, std::vector<float>* values) const;

  std::string MakeUniqueName(const std::string& base);
  static onnx::NodeProto NewCastNode(const std::string& name,
                                     const std::vector<std::string>& inputs,
                                     const std::vector<std::string>& outputs, int32_t to);
  onnx::ValueInfoProto TensorToValueInfo(const onnx::TensorProto& tensor);
  // Casts to `to` in `graph` that write / read the value.
  static bool FindCastProducing(const std::string& name, const onnx::GraphProto& graph, int32_t to);
  static bool FindCastConsuming(const std::string& name, const onnx::GraphProto& graph, int32_t to);

  float _smallest_positive;
  float _largest_finite;
  std::vector<std::string> _blocked_op_types;
  std::vector<std::string> _custom_op_types{"AdaptivePool2d", "MultiClassNMS"};
  int64_t _converted_tensor_count = 0;
  std::map<std::string, std::string> _io_cast_names;
  std::vector<std::string> _kept_io_names;
  std::vector<const onnx::ValueInfoProto*> _converted_value_infos;
  std::vector<std::string> _io_cast_node_names;
  std::vector<onnx::NodeProto*> _float32_nodes;
  std::vector<WalkItem> _walk_items;
  std::vector<WalkItem> _next_walk_items;
  std::map<std::string, int64_t> _name_use_counts;
  std::vector<std::string> _constant_outputs;
  std::vector<std::string> _float32_only_op_types{"RandomNormalLike"};
  // Operator types that build, read or take apart sequences and optionals. The element type of a
  // sequence (or optional) travels with the value through graph inputs and outputs, Loop and If
  // bodies, SequenceEmpty's "dtype" and Optional's "type", where no Cast can reach it. So
  // containers keep their FLOAT elements, and these nodes, which only move data, stay FLOAT like
  // the blocked types: their tensor operands come back to FLOAT through Casts, the tensors they
  // take out go on as FLOAT16 through Casts.
  std::vector<std::string> _sequence_op_types{
      "SequenceConstruct", "SequenceEmpty",  "SequenceInsert",     "SequenceErase",
      "SequenceAt",        "SequenceLength", "SplitToSequence",    "ConcatFromSequence",
      "SequenceMap",       "Optional",       "OptionalHasElement", "OptionalGetElement"};
  std::vector<std::string> _default_blocked_op_types{"ArrayFeatureExtractor",
                                                     "ReduceMean",
                                                     "Binarizer",
                                                     "CastMap",
                                                     "CategoryMapper",
                                                     "DictVectorizer",
                                                     "FeatureVectorizer",
                                                     "Imputer",
                                                     "LabelEncoder",
                                                     "LinearClassifier",
                                                     "LinearRegressor",
                                                     "Normalizer",
                                                     "OneHotEncoder",
                                                     "RandomUniformLike",
                                                     "SVMClassifier",
                                                     "SVMRegressor",
                                                     "Scaler",
                                                     "TreeEnsembleClassifier",
                                                     "TreeEnsembleRegressor",
                                                     "ZipMap",
                                                     "NonMaxSuppression",
                                                     "TopK",
                                                     "RoiAlign",
                                                     "Resize",
                                                     "Range",
                                                     "CumSum",
                                                     "Min",
                                                     "Max",
                                                     "Upsample",
                                                     "EyeLike"};

 private:
  // Blocked and sequence types: nodes kept in FLOAT that read their inputs through Casts.
  bool IsKeptFloat32Type(const std::string& op_type) const;
  void ProcessGraph(onnx::GraphProto* graph, bool is_main_graph);
  void ProcessAttribute(onnx::AttributeProto* attribute);
  void ConvertFloatValueInfo(onnx::ValueInfoProto* value_info);
  bool OnlyReadByFloat32Nodes(onnx::GraphProto* graph, const std::string& name) const;
  void InsertFloat32Casts(onnx::NodeProto* node, onnx::GraphProto* graph, bool is_main_graph);
  // For a FLOAT value that could not be narrowed: adds to the graph a Cast to FLOAT16 from a new
  // name to the value's name (at `position` in a sub-graph, appended to the main graph) and returns
  // the new name, which the value's producer (or initializer) then takes.
  std::string CastToFloat16(const std::string& name, onnx::GraphProto* graph, bool is_main_graph,
                            int position);

  // Graph that holds each node of _float32_nodes; the Casts around the node go there.
  std::map<const onnx::NodeProto*, onnx::GraphProto*> _node_graphs;
  // Nodes of _float32_nodes kept because their "dtype" attribute makes them write FLOAT.
  std::set<const onnx::NodeProto*> _dtype_float32_nodes;
  // Constant nodes whose tensor the walk narrows (or finds it cannot), with their graphs.
  std::vector<std::pair<onnx::NodeProto*, onnx::GraphProto*>> _walked_constants;
  // For each sub-graph reached by the walk: the names it or an enclosing sub-graph defines (inputs,
  // initializers, node outputs). Such a name means that local value, not the main graph's input or
  // output of the same name, so it is neither pointed at the main graph's Casts nor kept FLOAT.
  std::map<const onnx::GraphProto*, std::set<std::string>> _local_names;
  // Descriptions of narrowed initializers, pointed to from _converted_value_infos.
  std::vector<std::unique_ptr<onnx::ValueInfoProto>> _initializer_value_infos;
};

}  // namespace tarvel2onnx
