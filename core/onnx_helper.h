#pragma once
// OnnxHelper: everything the mappers produce for one ONNX graph (nodes in creation order, extra
// value infos, extra constant weights, quantisation records), with the node builders that the
// mappers share: node and value-info factories, casts, constants and the opset-dependent shape
// patterns (Clip, Concat, Reshape, Slice, Split, Squeeze, Transpose, Unsqueeze, ...).
//
// Element types: "framework" types are VarType.Type codes (BOOL 0, INT16 1, INT32 2, INT64 3,
// FP16 4, FP32 5, FP64 6, UINT8 20, INT8 21); "ONNX" types are TensorProto codes (FLOAT 1,
// UINT8 2, INT8 3, INT16 5, INT32 6, INT64 7, BOOL 9, FLOAT16 10, DOUBLE 11). GetOnnxDtype maps
// the first to the second. AutoCast, DtypeAlignment, Clip and NewValueInfo take framework types;
// Constant and ConstOfShape take ONNX types.
//
// Generated names come from MapperRegistry::UniqueName, so the order in which a builder draws
// names and appends nodes is visible in the exported model; each builder documents it.
// Every builder is fatal ("[ERROR] <message>" on stderr, process ends) on a violated requirement.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/dtype_codes.h"
#include "parser/program_parser.h"

namespace tarvel2onnx {

// Quantisation of one tensor (symmetric int8: every zero point is 0).
struct QuantParams {
  std::vector<float> scales;         // one per tensor, or one per channel along axis
  std::vector<int64_t> zero_points;  // as many as scales
  std::string zero_point_name;       // output of the Constant holding the zero points
  std::string scale_name;            // output of the Constant holding the scales
  int64_t axis = 0;                  // channel axis of per-channel quantisation

  QuantParams() = default;
  // Note the argument order: the scale name comes before the zero-point name.
  QuantParams(const std::vector<float>& scales, const std::vector<int64_t>& zero_points,
              const std::string& scale_name, const std::string& zero_point_name,
              const int64_t& axis);
};

// Framework data type -> ONNX element type; fatal
// "Unknow tarvel data type: <code> While call GetOnnxDtype." for any other code.
int32_t GetOnnxDtype(int32_t dtype);

// Value info of tensor.tensor_name (element type GetOnnxDtype(tensor.data_type)); negative dims
// become symbolic "DynamicDimension.N" dims. Stored nowhere.
std::shared_ptr<onnx::ValueInfoProto> NewValueInfo(const TensorMeta& tensor);

// Constant node (no node name) with output name and a "value" tensor named name holding the
// weight's raw bytes, type GetOnnxDtype(weight.data_type) and dims. Stored nowhere.
std::shared_ptr<onnx::NodeProto> WeightToConstantNode(const std::string& name,
                                                      const Weight& weight);

// Attribute setters. The float and int64_t forms replace the value of an existing attribute of
// that name (the first one); every other form appends another attribute.
// Pass lists with their exact type (std::vector<int64_t>{0, 1}); a bare {0, 1} is ambiguous.
// An int literal picks the int32_t (appending) form; use int64_t{..} to replace.
void SetNodeAttribute(const std::shared_ptr<onnx::NodeProto>& node, const std::string& name,
                      const std::string& value);
void SetNodeAttribute(const std::shared_ptr<onnx::NodeProto>& node, const std::string& name,
                      const float& value);
void SetNodeAttribute(const std::shared_ptr<onnx::NodeProto>& node, const std::string& name,
                      const std::vector<float>& values);
void SetNodeAttribute(const std::shared_ptr<onnx::NodeProto>& node, const std::string& name,
                      const std::vector<int64_t>& values);
void SetNodeAttribute(const std::shared_ptr<onnx::NodeProto>& node, const std::string& name,
                      const onnx::GraphProto& graph);
void SetNodeAttribute(const std::shared_ptr<onnx::NodeProto>& node, const std::string& name,
                      const int64_t& value);
void SetNodeAttribute(const std::shared_ptr<onnx::NodeProto>& node, const std::string& name,
                      int32_t value);

class OnnxHelper {
 public:
  OnnxHelper() = default;
  ~OnnxHelper() = default;

  std::vector<std::shared_ptr<onnx::NodeProto>> _node_list;
  std::vector<std::shared_ptr<onnx::ValueInfoProto>> _value_info_list;
  std::map<std::string, Weight> _extra_weights;
  std::map<std::string, QuantParams> _quant_params;

  // ---- Node and value-info factories ----------------------------------------------------
  // Node named UniqueName(op_type) with the given inputs and outputs, appended to _node_list.
  // A "Reshape" gets "allowzero" = 0 from export opset 14 on.
  std::shared_ptr<onnx::NodeProto> NewNode(const std::string& op_type,
                                           const std::vector<std::string>& inputs,
                                           const std::vector<std::string>& outputs);
  // Same, with output_count outputs named UniqueName(op_type) each, drawn after the node name:
  // the first TopK with two outputs is "TopK.0" with outputs "TopK.1", "TopK.2".
  std::shared_ptr<onnx::NodeProto> NewNode(const std::string& op_type,
                                           const std::vector<std::string>& inputs,
                                           int32_t output_count = 1);
  // Value info appended to _value_info_list (data_type is a framework type).
  std::shared_ptr<onnx::ValueInfoProto> NewValueInfo(const std::string& name,
                                                     const int32_t& data_type,
                                                     const std::vector<int64_t>& shape);

  // ---- Casts (framework types) ----------------------------------------------------------
  // Identity when from == to, else Cast with "to" = GetOnnxDtype(to). Returns output.
  std::string AutoCast(const std::string& input, const std::string& output, int32_t from_type,
                       int32_t to_type);
  // Draws the output name UniqueName("auto.cast") first (also for equal types).
  std::string AutoCast(const std::string& input, int32_t from_type, int32_t to_type);
  // Casts every input to the numerically largest framework code among them (written to
  // *out_type) with the short AutoCast; one new name per input, in order.
  std::vector<std::string> DtypeAlignment(const std::vector<TensorMeta>& inputs, int32_t* out_type);

  // ---- Constants (ONNX element types) ---------------------------------------------------
  // Every Constant node has no node name, no inputs, one output and the single TENSOR attribute
  // "value" whose tensor is named after the output and holds its values in raw_data
  // (little-endian, row-major, BOOL as one byte 0/1). Values are converted to the element type:
  // floats are truncated toward zero for integer types (out-of-range values saturate), integers
  // keep their low bits, BOOL is "value != 0" (NaN counts as non-zero).
  // T may be any arithmetic type (float, double, int32_t, int64_t, ...).

  // Fill: a tensor of `shape` (empty shape: a scalar) whose every element is value.
  // Types FLOAT, INT8, INT32, INT64, BOOL, DOUBLE.
  template <typename T, typename = std::enable_if_t<std::is_arithmetic<T>::value>>
  std::string Constant(const std::string& output, const std::vector<int64_t>& shape, int32_t dtype,
                       T value) {
    return BuildConstant(kFill, false, output, shape, dtype, Values::Of(std::vector<T>{value}));
  }
  // Fill, output named UniqueName("helper.constant").
  template <typename T, typename = std::enable_if_t<std::is_arithmetic<T>::value>>
  std::string Constant(const std::vector<int64_t>& shape, int32_t dtype, T value) {
    return BuildConstant(kFill, true, "", shape, dtype, Values::Of(std::vector<T>{value}));
  }
  // Fill that also takes FLOAT16, which the builders refuse: such a tensor is filled as FLOAT
  // (a "helper.constant" name) and cast into `output`, or into an "auto.cast" name when `output`
  // is empty. Other types are the plain fill, named `output` or "helper.constant".
  template <typename T, typename = std::enable_if_t<std::is_arithmetic<T>::value>>
  std::string FilledConstant(const std::string& output, const std::vector<int64_t>& shape,
                             int32_t dtype, T value) {
    if (dtype != onnx::TensorProto::FLOAT16) {
      return output.empty() ? Constant(shape, dtype, value) : Constant(output, shape, dtype, value);
    }
    const std::string wide = Constant(shape, onnx::TensorProto::FLOAT, value);
    return output.empty() ? AutoCast(wide, kFp32, kFp16) : AutoCast(wide, output, kFp32, kFp16);
  }
  // List: a 1-D tensor of the values. Types FLOAT, INT8, INT32, INT64, BOOL, DOUBLE; an empty
  // list gives dims [0] and no data, whatever the type.
  template <typename T>
  std::string Constant(const std::string& output, int32_t dtype, const std::vector<T>& values) {
    return BuildConstant(kList, false, output, {}, dtype, Values::Of(values));
  }
  // List, output named UniqueName("helper.constant").
  template <typename T>
  std::string Constant(int32_t dtype, const std::vector<T>& values) {
    return BuildConstant(kList, true, "", {}, dtype, Values::Of(values));
  }
  // Shaped list, output named UniqueName("const"): values must number the shape's elements.
  // Types FLOAT, INT64, BOOL, DOUBLE.
  template <typename T>
  std::string Constant(const std::vector<int64_t>& shape, int32_t dtype,
                       const std::vector<T>& values) {
    return BuildConstant(kShapedGenerated, true, "", shape, dtype, Values::Of(values));
  }
  // The same for a braced shape ({2, 3}), which would otherwise also fit the list form's name.
  template <typename T>
  std::string Constant(std::initializer_list<int64_t> shape, int32_t dtype,
                       const std::vector<T>& values) {
    return BuildConstant(kShapedGenerated, true, "", std::vector<int64_t>(shape), dtype,
                         Values::Of(values));
  }
  // Shaped list with an output name. Types FLOAT, INT32, INT64, DOUBLE.
  template <typename T>
  std::string Constant(const std::string& output, int32_t dtype, const std::vector<int64_t>& shape,
                       const std::vector<T>& values) {
    return BuildConstant(kShapedNamed, false, output, shape, dtype, Values::Of(values));
  }

  // "ConstantOfShape" node (named by NewNode) on the INT64 shape tensor `input`; its "value" is
  // a one-element tensor "tensor_value" of dtype. Types FLOAT, DOUBLE, INT64, INT32.
  std::string ConstOfShape(const std::string& input, const std::string& output, int32_t dtype,
                           float value);
  // Output named UniqueName("helper.constofshape").
  std::string ConstOfShape(const std::string& input, int32_t dtype, float value);

  // Reads the values of the earliest Constant node in _node_list whose first output is name.
  // T is float, double, int32_t or int64_t. False without a matching Constant; false with a
  // warning line for element types other than INT64/INT32/FLOAT/DOUBLE, and for a tensor whose
  // raw_data is shorter than its dims need (or whose dims are negative or overflow). The list is
  // only written when the result is true.
  template <typename T>
  bool TryGetTensorValue(const std::string& name, std::vector<T>* value);

  // ---- Shape builders -------------------------------------------------------------------
  // Long forms take the output name; short forms draw it first from UniqueName with the prefix
  // "helper.<builder in lower case>". Operand constants are appended before their consumer.

  // Input cast to FP32 (short AutoCast), Clip (bounds as scalar FLOAT constant inputs from
  // opset 11, else attributes "max", "min"), cast back to dtype (framework type) into output.
  std::string Clip(const std::string& input, const std::string& output, const float& min,
                   const float& max, const int32_t& dtype);
  std::string Clip(const std::string& input, const float& min, const float& max,
                   const int32_t& dtype);
  std::string Concat(const std::vector<std::string>& inputs, const std::string& output,
                     int64_t axis);
  std::string Concat(const std::vector<std::string>& inputs, int64_t axis);
  // 1-D INT64 tensor from one-element parts: each part whose dims are not exactly one entry is
  // reshaped to [1], each non-INT64 part cast to INT64, then all concatenated on axis 0 (a single
  // part is returned without a Concat).
  std::string ConcatToInt64(const std::vector<TensorMeta>& parts);
  // Reshape to [-1], output named UniqueName("helper.flatten").
  std::string Flatten(const std::string& input);
  // Shape is always an INT64 constant input.
  std::string Reshape(const std::string& input, const std::string& output,
                      const std::vector<int64_t>& shape);
  std::string Reshape(const std::string& input, const std::vector<int64_t>& shape);
  // From opset 10: inputs (data, starts, ends, axes), constants made in the order axes, starts,
  // ends. Below: attributes "axes", "starts", "ends".
  std::string Slice(const std::string& input, const std::string& output,
                    const std::vector<int64_t>& axes, const std::vector<int64_t>& starts,
                    const std::vector<int64_t>& ends);
  std::string Slice(const std::string& input, const std::vector<int64_t>& axes,
                    const std::vector<int64_t>& starts, const std::vector<int64_t>& ends);
  // Split sizes as a constant input from opset 13, else the attribute "split". With no sizes,
  // equal parts (one per output; from opset 18 the node carries "num_outputs").
  std::vector<std::string> Split(const std::string& input, const std::vector<std::string>& outputs,
                                 const std::vector<int64_t>& split, int64_t axis);
  // One output "helper.split.N" per size; an empty split list is fatal.
  std::vector<std::string> Split(const std::string& input, const std::vector<int64_t>& split,
                                 int64_t axis);
  // Empty axes: no axes at all. Else a constant input from opset 13, or the attribute "axes".
  std::string Squeeze(const std::string& input, const std::string& output,
                      const std::vector<int64_t>& axes);
  std::string Squeeze(const std::string& input, const std::vector<int64_t>& axes);
  std::string Transpose(const std::string& input, const std::string& output,
                        const std::vector<int64_t>& perm);
  std::string Transpose(const std::string& input, const std::vector<int64_t>& perm);
  // Axes (non-empty, each >= 0) as a constant input from opset 13, else the attribute "axes".
  std::string Unsqueeze(const std::string& input, const std::string& output,
                        const std::vector<int64_t>& axes);
  std::string Unsqueeze(const std::string& input, const std::vector<int64_t>& axes);

 private:
  enum ConstantForm { kFill, kList, kShapedGenerated, kShapedNamed };
  // The caller's values, widened losslessly: floating types to double, integers to int64_t.
  struct Values {
    bool is_floating = false;
    std::vector<double> f;
    std::vector<int64_t> i;
    size_t size() const { return is_floating ? f.size() : i.size(); }
    template <typename T>
    static Values Of(const std::vector<T>& values) {
      static_assert(std::is_arithmetic<T>::value, "Constant values must be arithmetic");
      Values v;
      v.is_floating = std::is_floating_point<T>::value;
      if (v.is_floating) {
        v.f.assign(values.begin(), values.end());
      } else {
        v.i.reserve(values.size());
        for (const T& x : values) v.i.push_back(static_cast<int64_t>(x));
      }
      return v;
    }
  };
  // generated: the output name is drawn from the registry instead of taken from output.
  std::string BuildConstant(ConstantForm form, bool generated, const std::string& output,
                            const std::vector<int64_t>& shape, int32_t dtype, const Values& values);
};

extern template bool OnnxHelper::TryGetTensorValue<float>(const std::string&, std::vector<float>*);
extern template bool OnnxHelper::TryGetTensorValue<double>(const std::string&,
                                                           std::vector<double>*);
extern template bool OnnxHelper::TryGetTensorValue<int32_t>(const std::string&,
                                                            std::vector<int32_t>*);
extern template bool OnnxHelper::TryGetTensorValue<int64_t>(const std::string&,
                                                            std::vector<int64_t>*);

}  // namespace tarvel2onnx
