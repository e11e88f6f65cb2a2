// cast -> Cast; clip -> Clip. Clip limits given as attributes go through the shared clip
// builder; limits given as tensors ("Min" / "Max" inputs, or a "min" / "max" attribute that holds
// a variable) are node inputs of the Clip of opset 11, computed in FP32. FP64, INT32 and INT64
// data are clipped in their own type instead: with tensor limits always, with attribute limits
// from opset 9 (Where exists from there, and Less takes integers). At opset 8 they are clipped in
// double by Max and Min (exact for FP64 and for integers up to 2^53); at opset 7, where
// onnxruntime runs neither in double, they keep the builder's road.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

class CastMapper : public Mapper {
 public:
  CastMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("out_dtype", &out_dtype_);
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    if (out_dtype_ < INT32_MIN || out_dtype_ > INT32_MAX) {
      // Not a data-type code at all; named in full rather than cut to 32 bits.
      Fatal("Unknow tarvel data type: " + std::to_string(out_dtype_) + " While call GetOnnxDtype.");
    }
    const int32_t to = GetOnnxDtype(static_cast<int32_t>(out_dtype_));
    auto node = _onnx_helper->NewNode("Cast", {x[0].tensor_name}, {out[0].tensor_name});
    SetNodeAttribute(node, "to", to);
  }

 private:
  int64_t out_dtype_ = kFp32;
};

class ClipMapper : public Mapper {
 public:
  using Mapper::Mapper;

  int32_t MinimumOpset(bool verbose) override {
    if (HasInput("Max") || HasInput("Min") || LimitIsVariable("max") || LimitIsVariable("min")) {
      return 11;
    }
    (void)verbose;
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const bool tensor_max = HasInput("Max") || LimitIsVariable("max");
    const bool tensor_min = HasInput("Min") || LimitIsVariable("min");
    const int32_t x_type = x[0].data_type;
    const bool wide = x_type == kFp64 || x_type == kInt32 || x_type == kInt64;
    if (!tensor_max && !tensor_min) {
      if (wide && _export_opset >= 9) {
        ClipInOwnType(x[0], out[0]);
        return;
      }
      if (wide && _export_opset == 8) {
        ClipInDouble(x[0], out[0]);
        return;
      }
      float max = 0.0f;
      float min = 0.0f;
      GetAttr("max", &max);
      GetAttr("min", &min);
      _onnx_helper->Clip(x[0].tensor_name, out[0].tensor_name, min, max, x[0].data_type);
      return;
    }
    if (_export_opset < 11) {
      Fatal("clip with tensor limits requires opset_version >= 11");
    }
    if (wide) {
      ClipInOwnType(x[0], out[0]);
      return;
    }
    const bool cast = x_type != kFp32;
    const std::string data =
        cast ? _onnx_helper->AutoCast(x[0].tensor_name, x_type, kFp32) : x[0].tensor_name;
    const std::string max = Limit("Max", "max", kFp32);
    const std::string min = Limit("Min", "min", kFp32);
    if (cast) {
      auto node = _onnx_helper->NewNode("Clip", {data, min, max}, 1);
      _onnx_helper->AutoCast(node->output(0), out[0].tensor_name, kFp32, out[0].data_type);
    } else {
      _onnx_helper->NewNode("Clip", {data, min, max}, {out[0].tensor_name});
    }
  }

 private:
  // The attribute holds a variable and no input of that limit replaces it.
  bool LimitIsVariable(const std::string& attr) const {
    const std::string input = attr == "max" ? "Max" : "Min";
    return !HasInput(input) && IsAttrVar(attr);
  }

  // FP64, INT32 and INT64 data are clipped unnarrowed (FP32 holds neither exactly): by the Clip of
  // opset 12 in the data's type, and at opsets 9 to 11, where Clip takes only floating types (and
  // onnxruntime implements only FLOAT), by the same selection in Less and Where nodes:
  // Where(Less(x, min), min, x), then Where(Less(max, that), max, that).
  void ClipInOwnType(const TensorMeta& x, const TensorMeta& out) {
    const int32_t type = x.data_type;
    const std::string max = Limit("Max", "max", type);
    const std::string min = Limit("Min", "min", type);
    // The last node writes Out, or a fresh output cast into Out when Out has another type.
    auto last = [&](const std::string& op, const std::vector<std::string>& inputs) {
      if (out.data_type == type) {
        _onnx_helper->NewNode(op, inputs, {out.tensor_name});
        return;
      }
      const std::string result = _onnx_helper->NewNode(op, inputs, 1)->output(0);
      _onnx_helper->AutoCast(result, out.tensor_name, type, out.data_type);
    };
    if (_export_opset >= 12) {
      last("Clip", {x.tensor_name, min, max});
      return;
    }
    const std::string below = _onnx_helper->NewNode("Less", {x.tensor_name, min}, 1)->output(0);
    const std::string raised =
        _onnx_helper->NewNode("Where", {below, min, x.tensor_name}, 1)->output(0);
    const std::string above = _onnx_helper->NewNode("Less", {max, raised}, 1)->output(0);
    last("Where", {above, max, raised});
  }

  // Attribute limits at opset 8: Min(Max(x, min), max) in double, the limits of integer data
  // truncated toward zero and saturated to the data's type as in the other roads.
  void ClipInDouble(const TensorMeta& x, const TensorMeta& out) {
    const int32_t type = x.data_type;
    auto limit = [&](const std::string& attr) {
      float value = 0.0f;
      GetAttr(attr, &value);
      double v = value;
      if (type != kFp64 && !std::isnan(v)) {
        const double lowest = type == kInt32 ? double{INT32_MIN} : -9223372036854775808.0;
        const double highest = type == kInt32 ? double{INT32_MAX} : 9223372036854775807.0;
        v = std::min(std::max(std::trunc(v), lowest), highest);
      }
      return _onnx_helper->Constant(std::vector<int64_t>{}, onnx::TensorProto::DOUBLE, v);
    };
    const std::string data = _onnx_helper->AutoCast(x.tensor_name, type, kFp64);
    const std::string raised =
        _onnx_helper->NewNode("Max", {data, limit("min")}, 1)->output(0);
    const std::string clipped = _onnx_helper->NewNode("Min", {raised, limit("max")}, 1)->output(0);
    _onnx_helper->AutoCast(clipped, out.tensor_name, kFp64, out.data_type);
  }

  // A 0-d limit of `type`: the input's first argument (or the attribute's variable) cast to that
  // type and squeezed when it has dims, else the attribute's value as a constant (for an integer
  // type truncated toward zero, as the float road's cast back does, and saturated).
  std::string Limit(const std::string& input, const std::string& attr, int32_t type) {
    TensorMeta tensor;
    if (HasInput(input)) {
      tensor = GetInput(input)[0];
    } else if (IsAttrVar(attr)) {
      tensor = _program_parser->GetAttrVarTensors(_block_index, _op_index, attr)[0];
    } else {
      float value = 0.0f;
      GetAttr(attr, &value);
      return _onnx_helper->Constant({}, GetOnnxDtype(type), value);
    }
    std::string name = _onnx_helper->AutoCast(tensor.tensor_name, tensor.data_type, type);
    if (!tensor.dims.empty()) name = _onnx_helper->Squeeze(name, std::vector<int64_t>{});
    return name;
  }
};

REGISTER_MAPPER(cast, CastMapper)
REGISTER_MAPPER(clip, ClipMapper)

}  // namespace tarvel2onnx
