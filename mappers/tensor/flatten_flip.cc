// flatten_contiguous_range -> Reshape to a target shape assembled from the run-time shape with a
// -1 for the merged axes; flatten2 -> Flatten; flip -> for each flipped axis a Split into pieces
// of extent 1 concatenated again in reverse order (so the flipped extents must be known).
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

namespace {

// The largest extent flip cuts into pieces: one Split output per element of the axis.
constexpr int64_t kMaxFlipExtent = 1 << 16;
// The most pieces flip cuts over all its listed axes together: every listed entry gets its own
// Split, so a list naming one axis many times would otherwise multiply the graph without bound.
constexpr int64_t kMaxFlipPieces = 1 << 18;

}  // namespace

class FlattenMapper : public Mapper {
 public:
  FlattenMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("start_axis", &start_axis_);
    GetAttr("stop_axis", &stop_axis_);
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    const int64_t rank = static_cast<int64_t>(GetInput("X")[0].dims.size());
    const int64_t start = start_axis_ < 0 ? start_axis_ + rank : start_axis_;
    const int64_t stop = stop_axis_ < 0 ? stop_axis_ + rank : stop_axis_;
    if (!ValidRange(start, stop, rank)) {
      ErrorStream() << "The start_axis " << start_axis_ << " and stop_axis " << stop_axis_
                    << " do not name a range of the input's " << rank << " axes." << std::endl;
      return -1;
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const int64_t rank = static_cast<int64_t>(x[0].dims.size());
    if (start_axis_ < 0) start_axis_ += rank;
    if (stop_axis_ < 0) stop_axis_ += rank;
    if (!ValidRange(start_axis_, stop_axis_, rank)) {
      Fatal("The axes of flatten_contiguous_range are out of range.");
    }

    const std::string minus_one =
        _onnx_helper->Constant({1}, onnx::TensorProto::INT64, int64_t{-1});
    if (start_axis_ == 0 && stop_axis_ == rank - 1) {
      _onnx_helper->NewNode("Reshape", {x[0].tensor_name, minus_one}, {out[0].tensor_name});
      return;
    }
    const std::string shape = _onnx_helper->NewNode("Shape", {x[0].tensor_name}, 1)->output(0);
    std::vector<std::string> pieces;
    if (start_axis_ != 0) {
      pieces.push_back(_onnx_helper->Slice(shape, {0}, {0}, {start_axis_}));
      pieces.push_back(minus_one);
      if (stop_axis_ != rank - 1) {
        pieces.push_back(_onnx_helper->Slice(shape, {0}, {stop_axis_ + 1}, {rank}));
      }
    } else {
      pieces.push_back(minus_one);
      pieces.push_back(_onnx_helper->Slice(shape, {0}, {stop_axis_ + 1}, {rank}));
    }
    auto concat = _onnx_helper->NewNode("Concat", pieces, 1);
    SetNodeAttribute(concat, "axis", int64_t{0});
    _onnx_helper->NewNode("Reshape", {x[0].tensor_name, concat->output(0)}, {out[0].tensor_name});
  }

 private:
  // The whole tensor (a 0-d one included), or 0 <= start <= stop < rank.
  static bool ValidRange(int64_t start, int64_t stop, int64_t rank) {
    if (start == 0 && stop == rank - 1) return true;
    return start >= 0 && start <= stop && stop < rank;
  }

  int64_t start_axis_ = 1;
  int64_t stop_axis_ = 1;
};

class Flatten2Mapper : public Mapper {
 public:
  Flatten2Mapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("axis", &axis_);
  }

  int32_t MinimumOpset(bool verbose) override {
    const int32_t dtype = GetInput("X")[0].data_type;
    if (dtype != kFp32 && dtype != kFp64) {
      InfoStream(verbose, 9) << "While data type of input is not float32/float64, "
                             << MinimalOpsetText(9) << std::endl;
      return 9;
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    auto node = _onnx_helper->NewNode("Flatten", {x[0].tensor_name}, {out[0].tensor_name});
    SetNodeAttribute(node, "axis", axis_);
  }

 private:
  int64_t axis_ = 1;
};

class FlipMapper : public Mapper {
 public:
  FlipMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("axis", &axis_);
    const int64_t rank = static_cast<int64_t>(GetInput("X")[0].dims.size());
    for (int64_t& a : axis_) {
      if (a < 0) a += rank;
    }
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    std::vector<TensorMeta> x = GetInput("X");
    const int64_t rank = static_cast<int64_t>(x[0].dims.size());
    if (rank == 0) return 7;  // nothing to reverse in a 0-d tensor
    int64_t pieces = 0;
    for (int64_t a : axis_) {
      if (a < 0 || a >= rank) {
        ErrorStream() << "The axis " << a << " of flip is out of the range of the input's rank "
                      << rank << "." << std::endl;
        return -1;
      }
      if (x[0].dims[a] <= 0) {
        ErrorStream() << "The dimension in axis of input must be fixed for flip operator, but now "
                         "the input shape in axis is unknown."
                      << std::endl;
        return -1;
      }
      if (x[0].dims[a] > kMaxFlipExtent) {
        ErrorStream() << "The dimension " << x[0].dims[a] << " in axis " << a
                      << " of input is too large for flip operator (at most " << kMaxFlipExtent
                      << ")." << std::endl;
        return -1;
      }
      // An extent of 1 is left as it is, without a Split.
      if (x[0].dims[a] > 1) pieces += x[0].dims[a];
      if (pieces > kMaxFlipPieces) {
        ErrorStream() << "The axes of flip operator would be cut into more than " << kMaxFlipPieces
                      << " pieces in all." << std::endl;
        return -1;
      }
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const std::vector<int64_t>& dims = x[0].dims;
    const int64_t rank = static_cast<int64_t>(dims.size());
    if (rank == 0 || axis_.empty()) {
      _onnx_helper->NewNode("Identity", {x[0].tensor_name}, {out[0].tensor_name});
      return;
    }
    for (int64_t a : axis_) {
      if (a < 0 || a >= rank || dims[a] <= 0 || dims[a] > kMaxFlipExtent) {
        Fatal("The axis of flip is out of range or its dimension is not fixed.");
      }
    }

    std::string current = x[0].tensor_name;
    bool cast = false;
    // Booleans are cut and joined as FP32. FP64 stays as it is: through FP32 it would lose
    // precision, and Split and Concat take every element type.
    if (x[0].data_type == kBool) {
      current = _onnx_helper->AutoCast(current, x[0].data_type, kFp32);
      cast = true;
    }
    const size_t n = axis_.size();
    for (size_t i = 0; i < n; ++i) {
      const int64_t a = axis_[i];
      const int64_t extent = dims[a];
      const bool last = i + 1 == n;
      if (extent == 1) {
        if (!last) continue;
        if (cast) {
          _onnx_helper->AutoCast(current, out[0].tensor_name, kFp32, out[0].data_type);
        } else {
          _onnx_helper->NewNode("Identity", {current}, {out[0].tensor_name});
        }
        continue;
      }
      std::vector<std::string> pieces =
          _onnx_helper->Split(current, std::vector<int64_t>(static_cast<size_t>(extent), 1), a);
      std::vector<std::string> reversed(pieces.rbegin(), pieces.rend());
      if (!last || cast) {
        auto concat = _onnx_helper->NewNode("Concat", reversed, 1);
        SetNodeAttribute(concat, "axis", a);
        current = concat->output(0);
        if (last) _onnx_helper->AutoCast(current, out[0].tensor_name, kFp32, out[0].data_type);
      } else {
        auto concat = _onnx_helper->NewNode("Concat", reversed, {out[0].tensor_name});
        SetNodeAttribute(concat, "axis", a);
      }
    }
  }

 private:
  std::vector<int64_t> axis_;
};

REGISTER_MAPPER(flatten_contiguous_range, FlattenMapper)
REGISTER_MAPPER(flatten2, Flatten2Mapper)
REGISTER_MAPPER(flip, FlipMapper)

}  // namespace tarvel2onnx
