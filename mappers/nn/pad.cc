// pad -> one constant-mode Pad over every axis; pad3d -> one Pad over the three spatial axes of
// a 5-D NCDHW tensor, in the operator's mode ("replicate" is ONNX's "edge").
//
// Below opset 11 the pads and the fill value are attributes of the Pad node; from opset 11 on
// they are inputs: constants, or for a "Paddings" tensor computed at run time a small subgraph
// that rearranges its six values.
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

// Both opset bodies share ConvertPads and differ only in where the Pad node finds its pads and
// fill value. ONNX wants one begin and one end for each axis of X, so "paddings" has to hold a
// pair for every axis, batch and channels included.
class PadMapper : public Mapper {
 public:
  PadMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("pad_value", &pad_value_);
    GetAttr("paddings", &paddings_);
  }

  void Opset11() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::string pads =
        _onnx_helper->Constant(ONNX_NAMESPACE::TensorProto::INT64, ConvertPads(paddings_));
    // The empty dims make this a scalar. It takes X's element type because ONNX requires the fill
    // value and the data to share one.
    std::string value =
        _onnx_helper->Constant(std::vector<int64_t>{}, GetOnnxDtype(x[0].data_type), pad_value_);
    auto node = _onnx_helper->NewNode("Pad", {x[0].tensor_name, pads, value}, {out[0].tensor_name});
    SetNodeAttribute(node, "mode", std::string("constant"));
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    auto node = _onnx_helper->NewNode("Pad", {x[0].tensor_name}, {out[0].tensor_name});
    SetNodeAttribute(node, "mode", std::string("constant"));
    SetNodeAttribute(node, "value", pad_value_);
    SetNodeAttribute(node, "pads", ConvertPads(paddings_));
  }

 private:
  // Framework pairs [b0, e0, b1, e1, ...] to ONNX [b0, b1, ..., e0, e1, ...].
  std::vector<int64_t> ConvertPads(const std::vector<int64_t>& paddings) const {
    // An odd count would leave a begin without its end, so conversion stops here.
    CheckOrAbort(paddings.size() % 2 == 0, "The size of padding should be even");
    const size_t half = paddings.size() / 2;
    std::vector<int64_t> pads(paddings.size(), 0);
    // For a 2-D tensor, [0, 0, 1, 2] becomes [0, 1, 0, 2]: axis 0 gets no padding, axis 1 gets 1
    // cell before and 2 after. An empty list yields an empty result.
    for (size_t i = 0; i < half; ++i) {
      pads[i] = paddings[2 * i];
      pads[i + half] = paddings[2 * i + 1];
    }
    return pads;
  }

  float pad_value_ = 0.0f;
  std::vector<int64_t> paddings_;
};

// The source of the paddings decides the opset. The attribute or a readable constant tensor can be
// written at opset 7, while values known only at run time need the pads input that Pad gained in
// opset 11. A "Paddings" tensor takes precedence over the attribute.
class Pad3DMapper : public Mapper {
 public:
  Pad3DMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttrOr("data_format", &data_format_, "NCDHW");
    GetAttr("mode", &mode_);
    GetAttr("value", &value_);
    GetAttr("paddings", &paddings_);
  }

  int32_t MinimumOpset(bool verbose) override {
    if (data_format_ == "NDHWC") {
      ErrorStream() << "NDHWC format is not supported." << std::endl;
      return -1;
    }
    if (mode_ == "circular") {
      ErrorStream() << "Padding mode `circular` is not supported." << std::endl;
      return -1;
    }
    size_t count = paddings_.size();
    if (HasInput("Paddings")) {
      const std::string name = GetInput("Paddings")[0].tensor_name;
      // The count of a run-time tensor is not checked on this path; Opset11 then splits it on the
      // premise that it holds exactly six values.
      if (!_program_parser->IsConstantTensor(_block_index, name)) {
        InfoStream(verbose, 11) << "While Paddings is input and it's not a constant tensor, "
                                << MinimalOpsetText(11) << std::endl;
        return 11;
      }
      std::vector<int64_t> values;
      if (!_program_parser->TryGetTensorValue(_block_index, name, &values)) {
        InfoStream(verbose, 11) << "Cannot get constant value from input of Paddings, "
                                << MinimalOpsetText(11) << std::endl;
        return 11;
      }
      // From here on the tensor's length is tested, and the attribute's length no longer matters.
      count = values.size();
    }
    if (count != 6) {
      ErrorStream() << "Size of paddings should be equal to 6, but now it's " << count << std::endl;
      return -1;
    }
    return 7;
  }

  void Opset11() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::string pads;
    std::vector<int64_t> values;
    if (!HasInput("Paddings")) {
      pads = _onnx_helper->Constant(ONNX_NAMESPACE::TensorProto::INT64, ConvertPads(paddings_));
    } else if (ReadPaddings(&values)) {
      pads = _onnx_helper->Constant(ONNX_NAMESPACE::TensorProto::INT64, ConvertPads(values));
    } else {
      TensorMeta paddings = GetInput("Paddings")[0];
      // Pad accepts only int64 pads, and Concat needs one type for all its parts, including the
      // int64 zeros.
      std::string p64 = _onnx_helper->AutoCast(paddings.tensor_name, paddings.data_type, kInt64);
      std::vector<std::string> s = _onnx_helper->Split(p64, {1, 1, 1, 1, 1, 1}, 0);
      // Shape {1} rather than a scalar, because Concat joins along axis 0 and a scalar has no
      // axis.
      std::string zero =
          _onnx_helper->Constant({1}, ONNX_NAMESPACE::TensorProto::INT64, static_cast<int64_t>(0));
      // Must stay in the same order as the list in ConvertPads, so that constant and run-time
      // paddings give the same result.
      pads = _onnx_helper->Concat({zero, zero, s[4], s[2], s[0], zero, zero, s[5], s[3], s[1]}, 0);
    }
    // Passed in every mode, though ONNX uses it only when the mode is "constant".
    std::string value =
        _onnx_helper->Constant(std::vector<int64_t>{}, GetOnnxDtype(x[0].data_type), value_);
    auto node = _onnx_helper->NewNode("Pad", {x[0].tensor_name, pads, value}, {out[0].tensor_name});
    SetNodeAttribute(node, "mode", OnnxMode());
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::vector<int64_t> paddings = paddings_;
    // Here the pads are a node attribute and have to be known now, so an unreadable tensor is
    // fatal. MinimumOpset answers 11 in that case, which keeps such operators away from this body
    // when its answer is followed.
    if (HasInput("Paddings") && !ReadPaddings(&paddings)) {
      Fatal("Cannot get constant value from input of Paddings, " + MinimalOpsetText(11));
    }
    auto node = _onnx_helper->NewNode("Pad", {x[0].tensor_name}, {out[0].tensor_name});
    SetNodeAttribute(node, "mode", OnnxMode());
    SetNodeAttribute(node, "value", value_);
    SetNodeAttribute(node, "pads", ConvertPads(paddings));
  }

 private:
  bool ReadPaddings(std::vector<int64_t>* values) const {
    return _program_parser->TryGetTensorValue(_block_index, GetInput("Paddings")[0].tensor_name,
                                              values);
  }

  // Modes other than "replicate" are passed on under their own name.
  std::string OnnxMode() const { return mode_ == "replicate" ? std::string("edge") : mode_; }

  // [w begin, w end, h begin, h end, d begin, d end] to the ONNX pads of N, C, D, H, W.
  std::vector<int64_t> ConvertPads(const std::vector<int64_t>& p) const {
    CheckOrAbort(p.size() == 6,
                 "Size of paddings should be equal to 6, but now it's " + std::to_string(p.size()));
    // The framework lists the innermost axis first, ONNX the outermost, so the axes are reversed
    // as well as split into begins and ends. [1, 2, 3, 4, 5, 6] becomes [0, 0, 5, 3, 1, 0, 0, 6,
    // 4, 2]; the zeros leave batch and channels unpadded.
    return {0, 0, p[4], p[2], p[0], 0, 0, p[5], p[3], p[1]};
  }

  std::string data_format_ = "NCDHW";
  std::string mode_ = "constant";
  float value_ = 0.0f;
  std::vector<int64_t> paddings_;
};

REGISTER_MAPPER(pad, PadMapper)
REGISTER_MAPPER(pad3d, Pad3DMapper)

}  // namespace tarvel2onnx
