// unfold (sliding windows of a 4-D [N, C, H, W] input as columns) -> a zero Pad, run-time window
// index matrices per spatial axis (Range over the padded axis length), two Gathers picking the
// windows along height and width, then a Transpose and a Reshape to [N, C * k_h * k_w, L].
//
// "paddings" is [top, left, bottom, right]; each axis must be padded equally at both ends.
#include <limits>
#include <string>
#include <vector>

#include "core/mapper.h"

namespace tarvel2onnx {

namespace {

// Window sizes above this are refused: the offsets become a constant of that many entries.
constexpr int64_t kMaxKernel = int64_t{1} << 20;
// Together with kMaxKernel this keeps the int64 arithmetic in range: a dilation times a kernel
// offset stays below 2^60, and a doubled padding reaches at most 2^41.
constexpr int64_t kMaxParam = int64_t{1} << 40;

}  // namespace

// Gathers windows by index, so the height and width may be unknown at export: they are read by a
// Shape node, while kernel, stride, dilation and padding are fixed into constants. MinimumOpset
// checks list lengths and value ranges that Opset11 and its helpers then rely on. The helpers
// append nodes and return the names of their results, which Opset11 wires together.
class UnfoldMapper : public Mapper {
 public:
  UnfoldMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("dilations", &dilations_);
    GetAttr("strides", &strides_);
    GetAttr("paddings", &paddings_);
    GetAttr("kernel_sizes", &kernel_sizes_);
  }

  int32_t MinimumOpset(bool verbose) override {
    const size_t rank = GetInput("X")[0].dims.size();
    if (rank != 4) {
      ErrorStream() << "The input of unfold must be 4-D, but now its rank is " << rank << "."
                    << std::endl;
      return -1;
    }
    // The lengths are checked before the loops below and Opset11 index these lists by fixed
    // positions.
    if (kernel_sizes_.size() < 2 || strides_.size() < 2 || dilations_.size() < 2 ||
        paddings_.size() < 4) {
      ErrorStream() << "unfold needs 2 kernel_sizes, strides and dilations and 4 paddings, but "
                       "got "
                    << kernel_sizes_.size() << ", " << strides_.size() << ", " << dilations_.size()
                    << " and " << paddings_.size() << "." << std::endl;
      return -1;
    }
    for (int i = 0; i < 2; ++i) {
      // A zero stride would give Range a step of zero, and a kernel size below 1 would leave no
      // offsets to gather.
      if (kernel_sizes_[i] <= 0 || kernel_sizes_[i] > kMaxKernel || strides_[i] <= 0 ||
          strides_[i] > kMaxParam || dilations_[i] <= 0 || dilations_[i] > kMaxParam) {
        ErrorStream() << "kernel_sizes, strides and dilations of unfold must be positive (kernel "
                         "sizes at most "
                      << kMaxKernel << "), but got kernel size " << kernel_sizes_[i] << ", stride "
                      << strides_[i] << " and dilation " << dilations_[i] << "." << std::endl;
        return -1;
      }
    }
    for (int i = 0; i < 4; ++i) {
      // Negative values pass, because ONNX Pad accepts them and crops that many entries instead of
      // adding them.
      if (paddings_[i] < -kMaxParam || paddings_[i] > kMaxParam) {
        ErrorStream() << "paddings of unfold are out of range: " << paddings_[i] << "."
                      << std::endl;
        return -1;
      }
    }
    // Range exists only from opset 11, which is also where Pad starts taking its pads as an input.
    return RequireOpset(verbose, 11);
  }

  void Opset11() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> y = GetOutput("Y");
    std::vector<std::string> nchw = SplitInputShape(x[0].tensor_name);
    // One value per axis is used from here on: MakeSlidingIndex adds it twice to the length and
    // PadInput puts it at both ends, so the two ends have to match.
    CheckOrAbort(paddings_[0] == paddings_[2] && paddings_[1] == paddings_[3],
                 "paddings[0] is not equal to paddings[2]!");
    const int64_t p_h = paddings_[0];
    const int64_t p_w = paddings_[1];
    std::string rows = MakeSlidingIndex(nchw[2], kernel_sizes_[0], dilations_[0], p_h, strides_[0]);
    std::string cols = MakeSlidingIndex(nchw[3], kernel_sizes_[1], dilations_[1], p_w, strides_[1]);
    std::string shape_out = MakeOutputShape(nchw[0], nchw[1], kernel_sizes_[0], kernel_sizes_[1]);
    std::string padded = PadInput(x[0].tensor_name, p_h, p_w);
    // A Gather with a 2-D index replaces its axis by two: [N, C, H, W] becomes [N, C, k_h, L_h,
    // W], which moves the width from axis 3 to axis 4 for the second Gather.
    auto g1 = _onnx_helper->NewNode("Gather", {padded, rows}, 1);
    SetNodeAttribute(g1, "axis", int64_t{2});
    auto g2 = _onnx_helper->NewNode("Gather", {g1->output(0), cols}, 1);
    SetNodeAttribute(g2, "axis", int64_t{4});
    // The second Gather gives [N, C, k_h, L_h, k_w, L_w]. Swapping the middle axes puts both
    // kernel axes next to C and both window axes last, so the Reshape can merge each group without
    // mixing elements.
    std::string t = _onnx_helper->Transpose(g2->output(0), {0, 1, 2, 4, 3, 5});
    _onnx_helper->NewNode("Reshape", {t, shape_out}, {y[0].tensor_name});
  }

 private:
  // An empty dims list makes a 0-D tensor, the form Range requires for its start, limit and step.
  std::string Scalar(int64_t value) const {
    return _onnx_helper->Constant(std::vector<int64_t>{}, ONNX_NAMESPACE::TensorProto::INT64,
                                  value);
  }

  std::vector<std::string> SplitInputShape(const std::string& input) const {
    auto shape = _onnx_helper->NewNode("Shape", {input}, 1);
    // Four parts of size 1 match the rank of 4 that MinimumOpset enforces.
    std::vector<std::string> parts = _onnx_helper->Split(shape->output(0), {1, 1, 1, 1}, 0);
    std::vector<std::string> scalars;
    for (const auto& part : parts) scalars.push_back(_onnx_helper->Squeeze(part, {}));
    return scalars;
  }

  // [k, L] positions in the padded axis: entry [i][j] = j * s + i * d.
  std::string MakeSlidingIndex(const std::string& length, int64_t k, int64_t d, int64_t p,
                               int64_t s) const {
    // The limit is the padded length minus d * (k - 1), the reach of a window past its start, so a
    // window never runs over the end. With length 5, p = 0, k = 3, d = 1 and s = 2 the limit is 3,
    // the starts are 0 and 2, and the last window covers 2 to 4.
    auto padded = _onnx_helper->NewNode("Add", {length, Scalar(2 * p)}, 1);
    auto span = _onnx_helper->NewNode("Sub", {padded->output(0), Scalar(d * (k - 1))}, 1);
    std::string zero = Scalar(0);
    std::string step = Scalar(s);
    auto starts = _onnx_helper->NewNode("Range", {zero, span->output(0), step}, 1);
    std::vector<int64_t> offsets;
    offsets.reserve(static_cast<size_t>(k));
    for (int64_t i = 0; i < k; ++i) offsets.push_back(i * d);
    std::string offset_const =
        _onnx_helper->Constant({1, k}, ONNX_NAMESPACE::TensorProto::INT64, offsets);
    std::string row = _onnx_helper->Unsqueeze(starts->output(0), {0});
    std::string column = _onnx_helper->Reshape(offset_const, {-1, 1});
    // Shapes [1, L] and [k, 1] broadcast to [k, L]. Starts 0, 2 and offsets 0, 1, 2 give rows {0,
    // 2}, {1, 3} and {2, 4}, one window per column.
    return _onnx_helper->NewNode("Add", {row, column}, 1)->output(0);
  }

  std::string MakeOutputShape(const std::string& n, const std::string& c, int64_t k_h,
                              int64_t k_w) const {
    auto channels = _onnx_helper->NewNode("Mul", {c, Scalar(k_h * k_w)}, 1);
    std::string n1 = _onnx_helper->Unsqueeze(n, {0});
    std::string c1 = _onnx_helper->Unsqueeze(channels->output(0), {0});
    // Reshape works out the -1 as the window count L_h * L_w, which depends on the run-time size.
    std::string minus_one =
        _onnx_helper->Constant({1}, ONNX_NAMESPACE::TensorProto::INT64, static_cast<int64_t>(-1));
    auto concat = _onnx_helper->NewNode("Concat", {n1, c1, minus_one}, 1);
    SetNodeAttribute(concat, "axis", int64_t{0});
    return concat->output(0);
  }

  std::string PadInput(const std::string& input, int64_t p_h, int64_t p_w) const {
    // Pad lists the begin values of every axis first and then the end values, so N and C get zeros
    // in both halves. The mode and fill value are left at their defaults, constant and zero.
    std::string pads = _onnx_helper->Constant(ONNX_NAMESPACE::TensorProto::INT64,
                                              std::vector<int64_t>{0, 0, p_h, p_w, 0, 0, p_h, p_w});
    return _onnx_helper->NewNode("Pad", {input, pads}, 1)->output(0);
  }

  std::vector<int64_t> dilations_;
  std::vector<int64_t> strides_;
  std::vector<int64_t> paddings_;
  std::vector<int64_t> kernel_sizes_;
};

// Binds the mapper to the operator name "unfold".
REGISTER_MAPPER(unfold, UnfoldMapper)

}  // namespace tarvel2onnx
