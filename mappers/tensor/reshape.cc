// reshape2 -> Reshape. The target shape comes from the "ShapeTensor" list, else the "Shape"
// tensor, else the "shape" attribute (0 copies the input extent, -1 is inferred, as in ONNX
// Reshape with allowzero 0).
#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

class Reshape2Mapper : public Mapper {
 public:
  using Mapper::Mapper;

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");

    const std::string shape_param = HasInput("ShapeTensor") ? "ShapeTensor" : "Shape";
    std::string shape;
    if (HasInput(shape_param)) {
      std::vector<TensorMeta> parts = GetInput(shape_param);
      if (parts.size() == 1 && !parts[0].dims.empty()) {
        // One 1-D shape tensor: used with its own shape, only brought to INT64.
        shape = _onnx_helper->AutoCast(parts[0].tensor_name, parts[0].data_type, kInt64);
      } else {
        // Several scalars (or one 0-d tensor): joined into a 1-D INT64 tensor.
        shape = _onnx_helper->ConcatToInt64(parts);
      }
    } else {
      std::vector<int64_t> values;
      GetAttr("shape", &values);
      shape = _onnx_helper->Constant(onnx::TensorProto::INT64, values);
    }
    auto node = _onnx_helper->NewNode("Reshape", {x[0].tensor_name, shape}, {out[0].tensor_name});
    if (_export_opset > 13) SetNodeAttribute(node, "allowzero", int64_t{0});
  }
};

REGISTER_MAPPER(reshape2, Reshape2Mapper)

}  // namespace tarvel2onnx
