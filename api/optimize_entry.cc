/*
 * Exposes the file optimiser and the mapper registry as public calls: the first runs inside
 * RunEntryCall with a pass list made for that call, the second reads the registry directly.
 */
#include "api/optimize_entry.h"

#include "api/entry_call.h"
#include "core/registry.h"
#include "postprocess/graph/onnx_file_driver.h"
#include "postprocess/graph/pass_list.h"

namespace tarvel2onnx {

bool OptimizeOnnxModelFile(const std::string& input_path, const std::string& output_path,
                           const std::map<std::string, std::vector<int32_t>>& input_shapes) {
  return RunEntryCall(false, [&] {
    return OptimizeOnnxFile(input_path, output_path, input_shapes, MakeDefaultPassList());
  });
}

std::vector<std::string> SupportedOperatorNames() { return MapperRegistry::Instance()->OpNames(); }

}  // namespace tarvel2onnx
