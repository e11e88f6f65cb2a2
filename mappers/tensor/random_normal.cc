// gaussian_random -> RandomNormal with the shape as an attribute when it is known at conversion
// time (the "shape" attribute, or a "ShapeTensor" that is a constant of the model); a shape
// computed at run time ("ShapeTensor", "ShapeTensorList") gives a zero tensor of that shape
// (ConstantOfShape) and RandomNormalLike over it, from opset 9. A 0-d output is drawn as one
// element and squeezed.
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

class GaussianRandomMapper : public Mapper {
 public:
  GaussianRandomMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("mean", &mean_);
    GetAttr("std", &std_);
    GetAttr("shape", &shape_);
    GetAttr("seed", &seed_);
  }

  int32_t MinimumOpset(bool verbose) override {
    const TensorMeta out = GetOutput("Out")[0];
    if (out.data_type != kFp16 && out.data_type != kFp32 && out.data_type != kFp64) {
      ErrorStream() << "The output of gaussian_random must be a float16, float32 or float64 tensor."
                    << std::endl;
      return -1;
    }
    std::vector<int64_t> values;
    if (HasInput("ShapeTensor") && !StaticShapeTensor(&values)) {
      InfoStream(verbose, 9) << "While ShapeTensor as input and it's not a constant tensor, "
                             << MinimalOpsetText(9) << std::endl;
      return 9;
    }
    if (HasInput("ShapeTensorList")) {
      InfoStream(verbose, 9) << "While ShapeTensorList as input, " << MinimalOpsetText(9)
                             << std::endl;
      return 9;
    }
    if (out.dims.empty()) return 7;
    if (!HasInput("ShapeTensor")) values = shape_;
    if (values.empty()) {
      ErrorStream() << "The shape of gaussian_random is neither given nor computed at run time."
                    << std::endl;
      return -1;
    }
    for (int64_t v : values) {
      if (v < 0) {
        ErrorStream() << "The shape of gaussian_random holds the negative extent " << v << "."
                      << std::endl;
        return -1;
      }
    }
    return 7;
  }

  void Opset7() override {
    const TensorMeta out = GetOutput("Out")[0];
    const int32_t dtype = GetOnnxDtype(out.data_type);
    std::vector<int64_t> values;
    std::string runtime_shape;
    if (HasInput("ShapeTensor")) {
      if (!StaticShapeTensor(&values)) {
        const TensorMeta shape = GetInput("ShapeTensor")[0];
        runtime_shape = _onnx_helper->AutoCast(shape.tensor_name, shape.data_type, kInt64);
      }
    } else if (HasInput("ShapeTensorList")) {
      runtime_shape = _onnx_helper->ConcatToInt64(GetInput("ShapeTensorList"));
    } else {
      values = shape_;
    }

    if (out.dims.empty()) {
      auto node = _onnx_helper->NewNode("RandomNormal", {}, 1);
      SetAttributes(node, dtype, true, std::vector<int64_t>{1});
      _onnx_helper->Squeeze(node->output(0), out.tensor_name, {0});
      return;
    }
    if (runtime_shape.empty()) {
      // MinimumOpset refuses a shape that is neither known here nor computed at run time.
      CheckOrAbort(!values.empty(), "The shape of gaussian_random is unknown.");
      auto node = _onnx_helper->NewNode("RandomNormal", {}, {out.tensor_name});
      SetAttributes(node, dtype, true, values);
      return;
    }
    const std::string zeros = _onnx_helper->ConstOfShape(
        runtime_shape, MapperRegistry::Instance()->UniqueName("helper.constofshape"), dtype, 0.0f);
    auto node = _onnx_helper->NewNode("RandomNormalLike", {zeros}, {out.tensor_name});
    SetAttributes(node, dtype, false, {});
  }

 private:
  // The values of a "ShapeTensor" that is a constant of the model; false when it is computed at
  // run time.
  bool StaticShapeTensor(std::vector<int64_t>* values) const {
    const std::string name = GetInput("ShapeTensor")[0].tensor_name;
    return _program_parser->IsConstantTensor(_block_index, name) &&
           _program_parser->TryGetTensorValue(_block_index, name, values);
  }

  // "dtype", "mean", "scale", ["shape"], "seed" in this order.
  void SetAttributes(const std::shared_ptr<onnx::NodeProto>& node, int32_t dtype, bool with_shape,
                     const std::vector<int64_t>& shape) const {
    SetNodeAttribute(node, "dtype", dtype);
    SetNodeAttribute(node, "mean", mean_);
    SetNodeAttribute(node, "scale", std_);
    if (with_shape) SetNodeAttribute(node, "shape", shape);
    SetNodeAttribute(node, "seed", static_cast<float>(seed_));
  }

  std::vector<int64_t> shape_;
  float mean_ = 0.0f;
  float std_ = 1.0f;
  int64_t seed_ = 0;
};

REGISTER_MAPPER(gaussian_random, GaussianRandomMapper)

}  // namespace tarvel2onnx
