// "shape": the dims of the input as a 1-D tensor of the output's declared integer type.

#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

class ShapeMapper : public Mapper {
 public:
  using Mapper::Mapper;

  void Opset7() override {
    std::vector<TensorMeta> input = GetInput("Input");
    std::vector<TensorMeta> out = GetOutput("Out");
    auto dims = _onnx_helper->NewNode("Shape", {input[0].tensor_name}, 1);
    // ONNX "Shape" yields INT64 (framework code 3).
    _onnx_helper->AutoCast(dims->output(0), out[0].tensor_name, kInt64, out[0].data_type);
  }
};

REGISTER_MAPPER(shape, ShapeMapper)

}  // namespace tarvel2onnx
