#pragma once
// The one check of whether bytes handed to the system hold an ONNX model it can work on: they
// parse as a ModelProto, and the model has an IR version (2 or higher), a graph and at least one
// operator-set import. Protobuf parses many other messages as a ModelProto (a framework program
// does, its fields landing among the unknown ones), so parsing alone says little.

#include <onnx/onnx_pb.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvel2onnx {

// The reason given when the bytes do not parse at all.
extern const char kOnnxModelUnparsable[];

// Parses size bytes at data into *model. Returns "" when they hold an ONNX model as above, else
// the reason they do not: kOnnxModelUnparsable, or a sentence fragment such as "the model has no
// graph" (lower case, no final stop, for the caller's own line). *model holds whatever the parse
// produced.
std::string CheckOnnxModelBytes(const void* data, size_t size, onnx::ModelProto* model);

// The line of a caller refusing such bytes, after its own name: "the buffer of <size> bytes does
// not hold an ONNX model." with ": " + `problem` before the stop unless the bytes do not parse.
std::string NotAnOnnxModelText(int64_t size, const std::string& problem);

}  // namespace tarvel2onnx
