#pragma once
// Keeps chosen tensors of a model out of the in-memory graph while passes run, and puts them back
// into the exported model.
//
// Two choices:
// - kExternal: tensors stored externally (data_location EXTERNAL), which the graph has no place
//   for (onnx::Tensor holds data only inline); initializers and node attributes.
// - kLargeInline: tensors of node attributes whose values no pass reads, so that large weights
//   are neither copied into the graph nor out of it: raw data of at least kMinKeptBytes bytes, of
//   any element type but INT64 (the passes read the values of shape and axes lists, which are
//   INT64, and look at other tensors only for their dims and element type), with nothing set but
//   name, dims, data_type and raw_data (which is all a round trip through the graph keeps, so the
//   kept tensor is what the graph would have given back).
//
// Strip moves every chosen tensor out of the model and leaves a placeholder with the same dims
// and element type and no data; Restore moves the kept tensors back into the exported model: an
// initializer by its name, a tensor of a node attribute through a marker name (its dims and
// element type are taken from the exported tensor, since passes such as a constant reshape may
// change the dims; a placeholder that a pass duplicated gets a copy). The placeholders hold no
// values, so passes that read tensor values leave them alone. Two different externally stored
// initializers of the same name in different graphs are refused (std::invalid_argument).

#include <onnx/onnx_pb.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace onnx {
namespace optimization {

// True when a tensor of the model (initializers and node attributes, sub-graphs included) is
// stored externally.
bool HasExternalData(const ModelProto& model);

class TensorKeeper {
 public:
  enum class Choice { kExternal, kLargeInline };
  static constexpr size_t kMinKeptBytes = 1024;

  explicit TensorKeeper(Choice choice) : _choice(choice) {}

  // Moves the chosen tensors out of the model, placeholders in. Returns true when there was any.
  bool Strip(ModelProto* model);
  // Moves the kept tensors back into the exported model; the keeper is empty afterwards.
  void Restore(ModelProto* model);

 private:
  bool Chosen(const TensorProto& tensor) const;
  void StripGraph(GraphProto* graph);
  void StripTensor(TensorProto* tensor);
  void CollectRestores(GraphProto* graph, std::vector<std::vector<TensorProto*>>* uses);

  Choice _choice;
  std::map<std::string, TensorProto> _initializers;
  std::vector<TensorProto> _attribute_tensors;
};

}  // namespace optimization
}  // namespace onnx
