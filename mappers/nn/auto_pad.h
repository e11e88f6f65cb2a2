// Window and padding attributes shared by the convolution and pooling mappers.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/onnx_helper.h"

namespace tarvel2onnx {

// The framework's "SAME" and "VALID" padding algorithms become the ONNX "auto_pad" attribute
// ("SAME_UPPER" / "VALID"); returns false for explicit padding, where the caller sets "pads".
inline bool SetAutoPad(const std::shared_ptr<onnx::NodeProto>& node,
                       const std::string& padding_algorithm) {
  if (padding_algorithm == "SAME") {
    SetNodeAttribute(node, "auto_pad", std::string("SAME_UPPER"));
    return true;
  }
  if (padding_algorithm == "VALID") {
    SetNodeAttribute(node, "auto_pad", std::string("VALID"));
    return true;
  }
  return false;
}

// "dilations", "kernel_shape", "strides" and "group" of a Conv or ConvTranspose node, in this
// order.
inline void SetConvWindow(const std::shared_ptr<onnx::NodeProto>& node,
                          const std::vector<int64_t>& dilations,
                          const std::vector<int64_t>& kernel_shape,
                          const std::vector<int64_t>& strides, int64_t group) {
  SetNodeAttribute(node, "dilations", dilations);
  SetNodeAttribute(node, "kernel_shape", kernel_shape);
  SetNodeAttribute(node, "strides", strides);
  SetNodeAttribute(node, "group", group);
}

}  // namespace tarvel2onnx
