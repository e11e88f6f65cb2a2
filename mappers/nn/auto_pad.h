// Padding attributes shared by the convolution and pooling mappers.

#pragma once

#include <memory>
#include <string>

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

}  // namespace tarvel2onnx
