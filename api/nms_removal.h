#pragma once
// Cutting the multiclass-NMS tail off an ONNX model. The call is serialised with the other entry
// calls (one process-wide lock, see api/export.h).

#include <cstdint>

#include "api/export.h"

namespace tarvel2onnx {

// Parses the serialised ONNX model in the first model_size bytes of model_buffer, makes the
// inputs of its first main-graph node of type "MultiClassNMS" the graph's outputs (FLOAT, three
// unknown dimensions) and prunes every node that no longer leads to an output (shape inference
// then re-types the outputs; an output it leaves untyped keeps the FLOAT [-1, -1, -1] description).
// On success *onnx_model receives a new[] array of *onnx_model_size bytes that the caller
// releases with delete[]. No pointer may be null, except model_buffer when model_size is 0 (an
// empty model, which holds no such node). Returns false, after a log line and without touching
// the outputs, for a null output pointer, a null, negative-sized or unparsable buffer, a model
// without such a node (or whose node has no inputs), a result that cannot be serialised or exceeds 2,147,483,647 bytes, and a fatal error
// on the way (after its "[ERROR] ..." line).
TARVEL2ONNX_API bool RemoveMultiClassNMS(const char* model_buffer, int32_t model_size,
                                         char** onnx_model, int32_t* onnx_model_size);

}  // namespace tarvel2onnx
