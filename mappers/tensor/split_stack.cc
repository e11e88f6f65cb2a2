// split -> Split; stack -> Unsqueeze of every input and a Concat; unstack / unbind -> a Split into
// slices of extent 1 and a Squeeze of each slice.
//
// The part sizes of split reach the Split node as the attribute "split" up to opset 12 and as
// its second input from opset 13; an even split ("num") names no sizes below opset 18, and from
// opset 18 gives them explicitly when the extent is known, else states "num_outputs".
#include <string>
#include <vector>

#include "core/mapper.h"

namespace tarvel2onnx {

namespace {

// Converts operators that cut a tensor into parts along an axis, and one that joins tensors along
// a new axis. In each mapper MinimumOpset prints an error and returns -1 for an operator it
// refuses, and otherwise returns the lowest level needed. It stores nothing, so the OpsetN methods
// work out the axis again from the same attributes. In SplitMapper those methods also pass
// "sections" through InferSections before the sizes reach a node. Output order matters throughout:
// part i always goes to output i.
constexpr char kInferText[] =
    "Cannot convert split op, while there's -1 in sections and cannot be infered by input shape.";
// Raised in this file by SplitMapper and UnbindMapper when the number of outputs does not fit,
// before the helper's Split is called.
constexpr char kSplitCountText[] =
    "OnnxHelper::Split While size of outputs and the size of split both > 0, their size must be "
    "same.";

// Keeps the order of the tensors, which decides the part each output name receives.
std::vector<std::string> Names(const std::vector<TensorMeta>& tensors) {
  std::vector<std::string> names;
  names.reserve(tensors.size());
  for (const auto& t : tensors) names.push_back(t.tensor_name);
  return names;
}

}  // namespace

// Cuts X into the tensors of Out. The sizes come from SectionsTensorList if present, else from
// "sections", else the split is even.
class SplitMapper : public Mapper {
 public:
  SplitMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("axis", &axis_);
    GetAttr("sections", &sections_);
    GetAttr("num", &num_);
  }

  int32_t MinimumOpset(bool verbose) override {
    std::vector<TensorMeta> x = GetInput("X");
    int64_t axis = axis_;
    if (HasInput("AxisTensor")) {
      std::vector<int64_t> values;
      // The axis must be known during conversion because the ONNX Split holds it as an attribute,
      // not an input.
      if (!_program_parser->TryGetTensorValue(_block_index, GetInput("AxisTensor")[0].tensor_name,
                                              &values)) {
        ErrorStream() << "While AxisTensor as the input and it's not a constant tensor, the "
                         "conversion is not supported yet."
                      << std::endl;
        return -1;
      }
      if (values.empty()) {
        ErrorStream() << "The AxisTensor of split holds no value." << std::endl;
        return -1;
      }
      axis = values[0];
    }
    const int64_t rank = static_cast<int64_t>(x[0].dims.size());
    // With rank 3, axis -1 becomes 2, while -4 becomes -1 and is refused below. The check also
    // protects the dims[axis] lookup further down.
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) {
      ErrorStream() << "The axis of split is out of the range of the input's rank " << rank << "."
                    << std::endl;
      return -1;
    }
    // Tested before sections_, because SizesTensor prefers the list and then ignores sections_.
    if (HasInput("SectionsTensorList")) {
      InfoStream(verbose, 13) << "While has input SectionsTensorList, " << MinimalOpsetText(13)
                              << std::endl;
      return 13;
    }
    for (int64_t s : sections_) {
      // Only a negative section needs the extent. With an unknown extent, {2, -1} is refused but
      // {2, 3} passes.
      if (s < 0 && x[0].dims[axis] < 0) {
        ErrorStream() << kInferText << std::endl;
        return -1;
      }
    }
    return 7;
  }

  void Opset18() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const int64_t axis = ResolveAxis(x[0]);
    const std::string sizes = SizesTensor(x[0], axis);
    // Explicit sizes settle the split alone: the opset 18 Split accepts sizes or "num_outputs",
    // not both.
    if (!sizes.empty()) {
      auto node = _onnx_helper->NewNode("Split", {x[0].tensor_name, sizes}, Names(out));
      SetNodeAttribute(node, "axis", axis);
      return;
    }
    // Equal parts. A positive "num" must name one part per output; an extent known here gives
    // the sizes, a dynamic one leaves them to "num_outputs".
    if (num_ > 0 && num_ != static_cast<int64_t>(out.size())) Fatal(kSplitCountText);
    std::vector<int64_t> split;
    const int64_t extent = x[0].dims[axis];
    // An extent of 6 with num 3 gives {2, 2, 2}; an extent of -1 leaves the list empty. Testing
    // num_ > 0 first also keeps the division away from zero.
    if (num_ > 0 && extent >= 0) split.assign(static_cast<size_t>(num_), extent / num_);
    _onnx_helper->Split(x[0].tensor_name, Names(out), split, axis);
  }

  void Opset13() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const int64_t axis = ResolveAxis(x[0]);
    const std::string sizes = SizesTensor(x[0], axis);
    std::vector<std::string> inputs = {x[0].tensor_name};
    // Without a second input, Split makes equal parts, one per output name.
    if (!sizes.empty()) inputs.push_back(sizes);
    auto node = _onnx_helper->NewNode("Split", inputs, Names(out));
    SetNodeAttribute(node, "axis", axis);
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const int64_t axis = ResolveAxis(x[0]);
    if (HasInput("SectionsTensorList")) {
      Fatal("[Tarvel2ONNX](split) While SectionTensorList as input, requires opset_version >= 13.");
    }
    // A copy, so a -1 in sections_ survives and each call infers from the original values.
    std::vector<int64_t> sections = sections_;
    if (!sections.empty()) InferSections(x[0], axis, &sections);
    _onnx_helper->Split(x[0].tensor_name, Names(out), sections, axis);
  }

 private:
  // The split axis, from "AxisTensor" when present, made non-negative and checked against the
  // rank of x.
  int64_t ResolveAxis(const TensorMeta& x) const {
    // Follows the same steps as MinimumOpset but ends in Fatal, since the result is an axis and
    // leaves no room for an error value.
    int64_t axis = axis_;
    if (HasInput("AxisTensor")) {
      std::vector<int64_t> values;
      if (!_program_parser->TryGetTensorValue(_block_index, GetInput("AxisTensor")[0].tensor_name,
                                              &values)) {
        Fatal("[Tarvel2ONNX](split) Cannot get constant value from AxisTensor.");
      }
      if (values.empty()) Fatal("[Tarvel2ONNX](split) The AxisTensor holds no value.");
      axis = values[0];
    }
    const int64_t rank = static_cast<int64_t>(x.dims.size());
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) Fatal("[Tarvel2ONNX](split) The axis is out of range.");
    return axis;
  }

  // Replaces every negative section by what the others leave of the extent along axis.
  void InferSections(const TensorMeta& x, int64_t axis, std::vector<int64_t>* sections) const {
    int64_t known = 0;
    for (int64_t s : *sections) {
      // Negative sections are placeholders and stay out of the sum. The builtin stores the sum in
      // known and returns true on overflow, which in a plain signed addition would be undefined.
      if (s > 0 && __builtin_add_overflow(known, s, &known)) {
        Fatal("[Tarvel2ONNX](split) The sections add up beyond the range of int64.");
      }
    }
    for (int64_t& s : *sections) {
      if (s >= 0) continue;
      const int64_t extent = x.dims[axis];
      // Refuses an unknown extent, which is negative, and also an extent of 0.
      if (extent < 1) Fatal(kInferText);
      // With extent 10 and sections {3, -1, 5}, known is 8 and the result is {3, 2, 5}.
      s = extent - known;
    }
  }

  // The 1-D INT64 sizes input of opsets 13 and later; "" for an even split.
  std::string SizesTensor(const TensorMeta& x, int64_t axis) const {
    if (HasInput("SectionsTensorList")) {
      return _onnx_helper->ConcatToInt64(GetInput("SectionsTensorList"));
    }
    // Callers test for this result: Opset13 then adds no sizes input, and Opset18 goes on to num_.
    if (sections_.empty()) return "";
    std::vector<int64_t> sections = sections_;
    InferSections(x, axis, &sections);
    return _onnx_helper->Constant(onnx::TensorProto::INT64, sections);
  }

  int64_t axis_ = 0;
  std::vector<int64_t> sections_;
  // Only a positive value counts as a number of parts; Opset18 skips its check and its division
  // for 0.
  int64_t num_ = 0;
};

// Gives each input an axis of extent 1 and concatenates along it. Three inputs of {4, 5} with axis
// 1 become {4, 1, 5} each and {4, 3, 5} together.
class StackMapper : public Mapper {
 public:
  StackMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("axis", &axis_);
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    const int64_t rank = static_cast<int64_t>(GetInput("X")[0].dims.size());
    // The result has one axis more than the inputs, hence the extra 1: for rank 2, axis -1 means
    // 2, behind the last input axis. For the same reason axis == rank is valid.
    const int64_t axis = axis_ < 0 ? axis_ + rank + 1 : axis_;
    if (axis < 0 || axis > rank) {
      ErrorStream() << "The axis of stack is out of the range of the inputs' rank " << rank << "."
                    << std::endl;
      return -1;
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> y = GetOutput("Y");
    int32_t common = 0;
    // Concat needs all its inputs in one type; common receives that type for the final cast to the
    // type of Y.
    std::vector<std::string> aligned = _onnx_helper->DtypeAlignment(x, &common);
    const int64_t rank = static_cast<int64_t>(x[0].dims.size());
    const int64_t axis = axis_ < 0 ? axis_ + rank + 1 : axis_;
    for (auto& name : aligned) name = _onnx_helper->Unsqueeze(name, {axis});
    // The new axis in its non-negative form: a negative Concat axis needs opset 11.
    const std::string joined = _onnx_helper->Concat(aligned, axis);
    _onnx_helper->AutoCast(joined, y[0].tensor_name, common, y[0].data_type);
  }

 private:
  int64_t axis_ = 0;
};

// Cuts X into slices of extent 1 and removes that axis from each. X of {3, 4} with axis 0 and
// three outputs gives parts of {1, 4}, then outputs of {4}.
class UnstackMapper : public Mapper {
 public:
  UnstackMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("axis", &axis_);
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    const int64_t rank = static_cast<int64_t>(GetInput("X")[0].dims.size());
    // The axis already exists in X, so a negative one counts from rank, not from rank + 1 as in
    // stack.
    const int64_t axis = axis_ < 0 ? axis_ + rank : axis_;
    if (axis < 0 || axis >= rank) {
      ErrorStream() << "The axis of unstack is out of the range of the input's rank " << rank << "."
                    << std::endl;
      return -1;
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> y = GetOutput("Y");
    // Split and Squeeze accept negative axes only from opset 11, so the field itself is made
    // non-negative. A repeated call finds nothing left to add. The range is taken as checked by
    // MinimumOpset.
    if (axis_ < 0) axis_ += static_cast<int64_t>(x[0].dims.size());
    std::vector<int64_t> sizes(y.size(), 1);
    std::vector<std::string> parts = _onnx_helper->Split(x[0].tensor_name, sizes, axis_);
    for (size_t i = 0; i < y.size(); ++i) {
      _onnx_helper->Squeeze(parts[i], y[i].tensor_name, {axis_});
    }
  }

 private:
  int64_t axis_ = 0;
};

// Emits the same kind of nodes as UnstackMapper, but insists that the extent along the axis is
// known and equals the number of outputs.
class UnbindMapper : public Mapper {
 public:
  UnbindMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("axis", &axis_);
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    std::vector<TensorMeta> x = GetInput("X");
    const int64_t rank = static_cast<int64_t>(x[0].dims.size());
    const int64_t axis = axis_ < 0 ? axis_ + rank : axis_;
    if (axis < 0 || axis >= rank) {
      ErrorStream() << "The axis of unbind is out of the range of the input's rank " << rank << "."
                    << std::endl;
      return -1;
    }
    const int64_t extent = x[0].dims[axis];
    if (extent < 0) {
      ErrorStream() << "The extent of the input along the axis of unbind must be fixed, but it is "
                       "unknown."
                    << std::endl;
      return -1;
    }
    const int64_t outputs = static_cast<int64_t>(GetOutput("Out").size());
    // Every part has extent 1, so the parts add up to the number of outputs. An extent of 3 with 2
    // outputs would leave a slice without a name.
    if (extent != outputs) {
      ErrorStream() << "The extent " << extent << " of the input along the axis of unbind differs "
                    << "from its " << outputs << " outputs." << std::endl;
      return -1;
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<std::string> out = Names(GetOutput("Out"));
    const int64_t rank = static_cast<int64_t>(x[0].dims.size());
    const int64_t axis = axis_ < 0 ? axis_ + rank : axis_;
    if (axis < 0 || axis >= rank) Fatal("The axis of unbind is out of range.");
    const int64_t extent = x[0].dims[axis];
    // An unknown extent is negative and can never equal a count, so this one comparison refuses it
    // as well.
    if (extent != static_cast<int64_t>(out.size())) Fatal(kSplitCountText);
    std::vector<int64_t> sizes(out.size(), 1);
    // The slices get fresh names, so every output is written once and keeps its own name.
    std::vector<std::string> parts = _onnx_helper->Split(x[0].tensor_name, sizes, axis);
    for (size_t i = 0; i < out.size(); ++i) _onnx_helper->Squeeze(parts[i], out[i], {axis});
  }

 private:
  int64_t axis_ = 0;
};

REGISTER_MAPPER(split, SplitMapper)
REGISTER_MAPPER(stack, StackMapper)
REGISTER_MAPPER(unstack, UnstackMapper)
REGISTER_MAPPER(unbind, UnbindMapper)

}  // namespace tarvel2onnx
