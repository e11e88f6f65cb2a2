#pragma once
// Optimisation of existing ONNX model files, and the list of convertible operators. The arguments
// are references (no pointers). OptimizeOnnxModelFile is serialised with the other entry calls
// (one process-wide lock, see api/export.h); SupportedOperatorNames reads only what the library
// registered when it was loaded and takes no lock.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/export.h"

namespace tarvel2onnx {

// Optimises the ONNX model file at input_path with the default pass list (MakeDefaultPassList),
// after giving the graph inputs named in input_shapes the dims there (an entry below 0 is a
// symbolic dim), and writes the result to output_path. True when the output file was written; an
// input that cannot be read or parsed, a shape for an input the model does not have or of another
// rank than the input's, a shape-inference failure or a write failure returns false
// after its log line and leaves no output file, as does a fatal error or an exception of the
// optimisation (a model the import refuses), after its "[ERROR] ..." line.
TARVEL2ONNX_API bool OptimizeOnnxModelFile(
    const std::string& input_path, const std::string& output_path,
    const std::map<std::string, std::vector<int32_t>>& input_shapes);

// The framework operator types that have a registered mapper, in the registry's order.
TARVEL2ONNX_API std::vector<std::string> SupportedOperatorNames();

}  // namespace tarvel2onnx
