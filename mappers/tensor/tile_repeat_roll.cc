// tile -> Tile (repeats from "RepeatTimes", "repeat_times_tensor", a variable attribute or the
// "repeat_times" list left-padded with 1s); repeat_interleave -> one Tile per slice along "dim"
// and a Concat; roll -> two Slices and a Concat per shift, on the flattened tensor when "axis"
// is empty.
#include <limits>
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

namespace {
// Most slices repeat_interleave builds one Tile each for.
constexpr int64_t kMaxInterleaveSlices = 4096;
}  // namespace

class TileMapper : public Mapper {
 public:
  using Mapper::Mapper;

  // The count sources are tried in a fixed order and the first one present wins, so the attribute
  // list is read only when no tensor supplies the counts. Whatever the source, Tile needs INT64
  // counts, which is why the tensor sources go through a cast.
  void Opset7() override {
    const TensorMeta x = GetInput("X")[0];
    const TensorMeta out = GetOutput("Out")[0];
    const size_t rank = x.dims.size();
    std::string repeats;
    if (HasInput("RepeatTimes")) {
      const TensorMeta times = GetInput("RepeatTimes")[0];
      repeats = _onnx_helper->AutoCast(times.tensor_name, times.data_type, kInt64);
    } else if (HasInput("repeat_times_tensor")) {
      repeats = _onnx_helper->ConcatToInt64(GetInput("repeat_times_tensor"));
    } else if (IsAttrVar("repeat_times")) {
      const std::vector<TensorMeta> vars =
          _program_parser->GetAttrVarTensors(_block_index, _op_index, "repeat_times");
      // A single variable is taken as the whole list of counts, while several variables are joined
      // into one list.
      if (vars.size() == 1) {
        repeats = _onnx_helper->AutoCast(vars[0].tensor_name, vars[0].data_type, kInt64);
      } else {
        repeats = _onnx_helper->ConcatToInt64(vars);
      }
    } else {
      std::vector<int64_t> times;
      GetAttr("repeat_times", &times);
      // A scalar is tiled as a one-element 1-D tensor, so it needs at least one count.
      const size_t want = rank == 0 ? 1 : rank;
      // The counts belong to the trailing axes, so the missing leading ones become 1: [2, 3] on a
      // rank-3 input becomes [1, 2, 3], and the first axis keeps its extent.
      if (times.size() < want) times.insert(times.begin(), want - times.size(), 1);
      repeats = _onnx_helper->Constant(GetOnnxDtype(kInt64), times);
    }
    std::string data = x.tensor_name;
    // Tile wants one count for each axis of its data, and a 0-d tensor has none to match. With the
    // added axis, a scalar and the counts [4] give a tensor of shape [4].
    if (rank == 0) data = _onnx_helper->Unsqueeze(data, {0});
    _onnx_helper->NewNode("Tile", {data, repeats}, {out.tensor_name});
  }
};

// The slices are laid out at conversion time, so the graph holds a fixed number of nodes, while
// the counts themselves may still be run-time values. Opset9 indexes the dims and sizes its
// vectors without checks of its own, so it relies on MinimumOpset having accepted the input.
class RepeatInterleaveMapper : public Mapper {
 public:
  RepeatInterleaveMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id,
                         int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("dim", &dim_);
  }

  int32_t MinimumOpset(bool verbose) override {
    const std::vector<int64_t> dims = GetInput("X")[0].dims;
    const int64_t rank = static_cast<int64_t>(dims.size());
    // A negative dim counts from the end, so -1 on a rank-3 input becomes 2. Opset9 repeats this
    // step and must stay in agreement with it.
    const int64_t dim = dim_ < 0 ? dim_ + rank : dim_;
    if (dim < 0 || dim >= rank) {
      ErrorStream() << "The dim " << dim_ << " of repeat_interleave is out of the range of the "
                    << "input's " << rank << " axes." << std::endl;
      return -1;
    }
    // A dynamic extent is stored as a negative number and gives no slice count to build from. The
    // upper bound keeps one operator from growing the graph by an unlimited number of Tile nodes.
    if (dims[dim] < 0 || dims[dim] > kMaxInterleaveSlices) {
      ErrorStream() << "The extent of the input along dim " << dim_ << " must be known and at "
                    << "most " << kMaxInterleaveSlices << ", but it is " << dims[dim] << "."
                    << std::endl;
      return -1;
    }
    return RequireOpset(verbose, 9);
  }

  void Opset9() override {
    const TensorMeta x = GetInput("X")[0];
    const TensorMeta out = GetOutput("Out")[0];
    const int64_t rank = static_cast<int64_t>(x.dims.size());
    const int64_t dim = dim_ < 0 ? dim_ + rank : dim_;
    const int64_t n = x.dims[dim];
    std::string counts;
    if (HasInput("RepeatsTensor")) {
      const TensorMeta t = GetInput("RepeatsTensor")[0];
      counts = _onnx_helper->AutoCast(t.tensor_name, t.data_type, kInt64);
    } else {
      int64_t repeats = 0;
      GetAttr("Repeats", &repeats);
      std::vector<int64_t> list;
      // The single count is spread over the slices, so 2 with an extent of 3 gives [2, 2, 2] and
      // both sources can go through the same Split below.
      if (repeats != 0) list.assign(static_cast<size_t>(n), repeats);
      counts = _onnx_helper->Constant(GetOnnxDtype(kInt64), list);
    }
    const std::vector<int64_t> sizes(static_cast<size_t>(n), 1);
    // Each part stays a one-element 1-D tensor, which lets it be concatenated into a count list
    // below. Part i of the counts belongs to slice i of the data.
    const std::vector<std::string> count_parts = _onnx_helper->Split(counts, sizes, 0);
    const std::vector<std::string> slices = _onnx_helper->Split(x.tensor_name, sizes, dim);
    // The ones around the count leave the other axes alone. For rank 4 and dim 1, before is [1]
    // and after is [1, 1], so a count of 3 gives [1, 3, 1, 1]. At the first or last axis one of
    // the two lists is empty.
    const std::string after =
        _onnx_helper->Constant(GetOnnxDtype(kInt64), std::vector<int64_t>(rank - dim - 1, 1));
    const std::string before =
        _onnx_helper->Constant(GetOnnxDtype(kInt64), std::vector<int64_t>(dim, 1));
    std::vector<std::string> tiles;
    for (int64_t i = 0; i < n; ++i) {
      const std::string times = _onnx_helper->Concat({before, count_parts[i], after}, 0);
      // A slice has extent 1 along dim, so tiling it puts its copies side by side: [a, b] with
      // counts [2, 3] ends as [a, a, b, b, b]. Tiling the whole input would give a, b, a, b
      // instead.
      tiles.push_back(_onnx_helper->NewNode("Tile", {slices[i], times}, 1)->output(0));
    }
    _onnx_helper->Concat(tiles, out.tensor_name, dim);
  }

 private:
  int64_t dim_ = 0;
};

class RollMapper : public Mapper {
 public:
  RollMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("shifts", &shifts_);
    GetAttr("axis", &axis_);
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    // Without axes each shift applies to the flattened tensor in turn, so there is no pairing to
    // check.
    if (axis_.empty()) return 7;
    // Shifts and axes are paired by index. Equal lengths also ensure that Opset7 makes at least
    // one pass of its per-axis loop, whose last Concat writes the output.
    if (axis_.size() != shifts_.size()) {
      ErrorStream() << "The attributes shifts and axis of roll must have the same length, but "
                    << "they have " << shifts_.size() << " and " << axis_.size() << " entries."
                    << std::endl;
      return -1;
    }
    const int64_t rank = static_cast<int64_t>(GetInput("X")[0].dims.size());
    for (int64_t a : axis_) {
      if (a < -rank || a >= rank) {
        ErrorStream() << "The axis " << a << " of roll is out of the range of the input's " << rank
                      << " axes." << std::endl;
        return -1;
      }
    }
    return 7;
  }

  void Opset7() override {
    const TensorMeta x = GetInput("X")[0];
    const TensorMeta out = GetOutput("Out")[0];
    const int64_t rank = static_cast<int64_t>(x.dims.size());
    if (axis_.empty()) {
      int64_t extent = 1;  // element count, -1 when not static
      for (int64_t d : x.dims) {
        // The bound is tested by division before multiplying, because a signed overflow would be
        // undefined. The test for 0 comes first to keep the division valid. An extent of -1 makes
        // Wrap leave the shifts as they are.
        if (d < 0 || (d != 0 && extent > std::numeric_limits<int64_t>::max() / d)) {
          extent = -1;
          break;
        }
        extent *= d;
      }
      std::string t = _onnx_helper->Flatten(x.tensor_name);
      for (int64_t s : shifts_) {
        const int64_t shift = Wrap(s, extent);
        auto node = _onnx_helper->NewNode("Concat", RollParts(t, 0, shift), 1);
        SetNodeAttribute(node, "axis", int64_t{0});
        t = node->output(0);
      }
      int64_t dynamic = 0;
      for (int64_t d : x.dims) dynamic += d < 0 ? 1 : 0;
      // Reshape can infer at most one -1, so the recorded dims are enough only with up to one
      // unknown extent.
      if (dynamic > 1) {
        // More than one unknown extent: back to the input's run-time shape.
        const std::string shape = _onnx_helper->NewNode("Shape", {x.tensor_name}, 1)->output(0);
        _onnx_helper->NewNode("Reshape", {t, shape}, {out.tensor_name});
      } else {
        _onnx_helper->Reshape(t, out.tensor_name, x.dims);
      }
      return;
    }
    std::string t = x.tensor_name;
    for (size_t i = 0; i < shifts_.size(); ++i) {
      const int64_t axis = axis_[i] < 0 ? axis_[i] + rank : axis_[i];
      const int64_t shift = Wrap(shifts_[i], x.dims[axis]);
      const std::vector<std::string> parts = RollParts(t, axis, shift);
      // Only the last Concat may carry the operator's output name. Earlier ones get generated
      // names and feed the next shift through t, so the rolls build on each other.
      auto node = i + 1 == shifts_.size()
                      ? _onnx_helper->NewNode("Concat", parts, {out.tensor_name})
                      : _onnx_helper->NewNode("Concat", parts, 1);
      SetNodeAttribute(node, "axis", axis);
      t = node->output(0);
    }
  }

 private:
  // The shift reduced into [0, extent) when the extent is known: rolling by the extent or more
  // wraps around as the framework does.
  static int64_t Wrap(int64_t shift, int64_t extent) {
    // An unknown extent offers nothing to reduce by, and an extent of 0 cannot be a divisor.
    if (extent <= 0) return shift;
    int64_t r = shift % extent;
    // The C++ remainder takes the sign of the shift: with extent 5, a shift of 7 gives 2, and -1
    // gives -1, which is moved up to 4.
    return r < 0 ? r + extent : r;
  }

  // The last `shift` elements along axis, then the ones before them.
  std::vector<std::string> RollParts(const std::string& t, int64_t axis, int64_t shift) {
    // The smallest int64 has no positive counterpart, so negating it would overflow.
    const int64_t neg =
        shift == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -shift;
    // For [0, 1, 2, 3, 4] and shift 2 the cut is at -2: the tail is [3, 4], the head [0, 1, 2],
    // and together they give [3, 4, 0, 1, 2]. With shift 0 the tail is the whole axis and the head
    // is empty, so the order is unchanged. The largest int64 as the end means up to the end of the
    // axis, whatever its length.
    const std::string tail =
        _onnx_helper->Slice(t, {axis}, {neg}, {std::numeric_limits<int64_t>::max()});
    const std::string head = _onnx_helper->Slice(t, {axis}, {0}, {neg});
    return {tail, head};
  }

  std::vector<int64_t> shifts_;
  std::vector<int64_t> axis_;
};

REGISTER_MAPPER(tile, TileMapper)
REGISTER_MAPPER(repeat_interleave, RepeatInterleaveMapper)
REGISTER_MAPPER(roll, RollMapper)

}  // namespace tarvel2onnx
