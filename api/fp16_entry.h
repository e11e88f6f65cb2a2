#pragma once
// Float16 conversion of existing ONNX models, from memory and from files. Both calls are
// serialised with the other entry calls (one process-wide lock, see api/export.h). The operator
// types kept in float32 are the float16 converter's own (its default list and its custom types
// such as "MultiClassNMS"); there is no list to add to here (Export's fp32_op_types acts on
// Export's own float16 step only).

#include <cstdint>
#include <string>

#include "api/export.h"

namespace tarvel2onnx {

// Converts the serialised float32 model in the first model_size bytes of model_buffer to
// float16 (bounds 1e-7 and 10000, the float16 converter's default float32 and custom operator
// types), moves large constants into "external_data" when the result exceeds 2 GB and runs the
// checker (its verdict is only logged). On success *onnx_model receives a new[] array of
// *onnx_model_size bytes that the caller releases with delete[]; the outputs are written only
// then. No pointer may be null. Returns false, after a log line, when a pointer is null, when
// the buffer is empty, when it does not hold an ONNX model (it does not parse, or the model has
// no IR version, no graph or no operator-set import: a framework program, say; the line gives the
// reason), when the conversion throws, or when the result cannot be serialised or exceeds
// 2,147,483,647 bytes. A fatal error of the conversion prints its "[ERROR] ..." line and returns
// false.
TARVEL2ONNX_API bool ConvertFP32ToFP16(const char* model_buffer, int32_t model_size,
                                       char** onnx_model, int32_t* onnx_model_size);

// Reads the ONNX model file at input_path, converts it with ConvertFP32ToFP16 and writes the
// result to output_path. True when the output file was written. A missing, unreadable, empty or
// unconvertible input (bytes that are not an ONNX model among them), or an output that cannot be
// written, returns false after a log line and writes nothing: a file already at output_path stays
// as it was (the result goes to a temporary file beside it that is renamed over it). So does a
// fatal error of the conversion, after its "[ERROR] ..." line. Throws nothing when
// called on its own (inside another entry point's call the fatal error goes on to that call).
TARVEL2ONNX_API bool ConvertOnnxFileToFp16(const std::string& input_path,
                                           const std::string& output_path);

}  // namespace tarvel2onnx
