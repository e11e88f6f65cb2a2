#pragma once
// Keeps the external-data references of a model through the in-memory graph, which has no place
// for them (onnx::Tensor holds data only inline).
//
// Before the import every tensor stored externally (data_location EXTERNAL) is replaced by a
// placeholder with the same dims and element type and no data; after the export the references
// come back: an initializer by its name, a tensor of a node attribute through a marker name
// (its dims and element type are taken from the exported tensor, since passes such as a
// constant reshape may change the dims). The placeholders hold no values, so passes that read
// tensor values leave them alone. Two different externally stored initializers of the same name
// in different graphs are refused (std::invalid_argument).

#include <onnx/onnx_pb.h>

#include <map>
#include <string>
#include <vector>

namespace onnx {
namespace optimization {

// True when a tensor of the model (initializers and node attributes, sub-graphs included) is
// stored externally.
bool HasExternalData(const ModelProto& model);

class ExternalDataKeeper {
 public:
  // Replaces external tensors by placeholders in place. Returns true when there was any.
  bool Strip(ModelProto* model);
  // Puts the kept tensors back into the exported model.
  void Restore(ModelProto* model) const;

 private:
  void StripGraph(GraphProto* graph);
  void StripTensor(TensorProto* tensor);
  void RestoreGraph(GraphProto* graph) const;
  void RestoreTensor(TensorProto* tensor) const;

  std::map<std::string, TensorProto> _initializers;
  std::vector<TensorProto> _attribute_tensors;
};

}  // namespace optimization
}  // namespace onnx
