#pragma once
// ONNX model files: loading, optimising a file with a pass list (optionally with new input
// shapes), and pruning the dead nodes of a model in memory.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvel2onnx {

// Always returns a model. A file that cannot be opened or read logs "Failed to read model file: "
// + path + ", please make sure your model file or file path is valid." and gives the empty model;
// bytes that do not parse as a model (an empty file included) log "Failed to load ONNX model
// from file." and a model without an IR version, a graph or an opset import (CheckOnnxModelBytes)
// logs that line with the reason after a colon; both give what the parse left. With `ok` given, *ok tells whether the model was loaded.
std::shared_ptr<onnx::ModelProto> LoadOnnxModelFile(const std::string& path, bool* ok = nullptr);

// Runs "eliminate_identity" and "eliminate_deadend", clears the types of the main graph's
// outputs and re-infers shapes (a shape-inference failure, or a model that shape inference cannot
// take safely (CheckModelForShapeInference), is logged and the model is returned as it is).
onnx::ModelProto PruneDeadNodes(const onnx::ModelProto& model);

// Loads the model file, applies `input_shapes` (graph-input name to dims; an entry below 0 is a
// symbolic dim) with shape inference, registers the own passes, runs `passes` and writes the
// result to `output_path`. Returns true when the file was written. The graph outputs get the types
// shape inference gives them; one it leaves without an element type or a shape keeps the type it
// had. An input that cannot be read or parsed, a key of `input_shapes` that names no graph input,
// a shape of another rank than the input's (an input without a shape takes any rank), a
// shape-inference failure that the declared shapes share (a model that
// CheckModelForShapeInference refuses counts as one), a serialisation failure or a write failure
// returns false after its log line and leaves no output file (the result is written to a
// temporary file next to the output and renamed). New shapes that contradict the model (shape
// inference fails with them where it does not with the declared shapes, FindShapeConflict) are a
// fatal error "The new input shapes do not fit the model: " + the reason, before anything is
// written. Exceptions of the optimisation (an unknown pass name, a model the import refuses)
// reach the caller.
bool OptimizeOnnxFile(const std::string& input_path, const std::string& output_path,
                      const std::map<std::string, std::vector<int32_t>>& input_shapes,
                      const std::vector<std::string>& passes);

}  // namespace tarvel2onnx
