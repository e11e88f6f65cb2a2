// The Python module tarvel2onnx_cpp2py_export: export, optimize, convert_to_fp16,
// get_all_supported_operators. Every argument is positional and required.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/entry_call.h"
#include "api/export.h"
#include "api/fp16_entry.h"
#include "api/optimize_entry.h"
#include "common/large_buffer.h"
#include "common/logger.h"
#include "python/version_check.h"

namespace py = pybind11;

namespace tarvel2onnx {
namespace {

// Runs one Python function's native work as an entry-point call: a fatal error inside raises
// RuntimeError with its message (the "[ERROR] ..." line is printed already), and the process
// goes on as it was before the call. A library exception of the native work (std::invalid_argument
// of the optimisation layer and the like) does the same, its text printed as the "[ERROR] ..."
// line here; the module's own Python errors (ValueError for a custom-operator text that does not
// fit) and an allocation failure (MemoryError) pass as they are.
template <typename Work>
auto CallFromPython(Work&& work) -> decltype(work()) {
  EntryCall call;
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      call.Finish();
    } else {
      auto result = work();
      call.Finish();
      return result;
    }
  } catch (const FatalError& error) {
    throw std::runtime_error(error.message());
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const py::error_already_set&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    PrintErrorLine(error.what());
    throw std::runtime_error(error.what());
  }
}

// The Python function of a native one: the same parameters, its work run by CallFromPython.
template <auto Function>
struct FromPython;
template <typename Result, typename... Args, Result (*Function)(Args...)>
struct FromPython<Function> {
  static Result Call(Args... args) {
    return CallFromPython([&]() -> Result { return Function(std::forward<Args>(args)...); });
  }
};

constexpr size_t kCustomOpFieldChars = sizeof(CustomOp::source_op) - 1;

// A text that fits a CustomOp field: at most 99 bytes (UTF-8) and no NUL inside.
void CheckCustomOpText(const std::string& text, const char* what) {
  if (text.size() > kCustomOpFieldChars || text.find('\0') != std::string::npos) {
    throw py::value_error(std::string("custom_op_map ") + what + " '" + text.substr(0, 120) +
                          "' does not fit: at most 99 characters (UTF-8 bytes) without NUL are "
                          "allowed.");
  }
}

void WriteCalibrationCache(const std::string& path, const char* cache, int size, Logger* logger) {
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file.is_open()) {
    Logger() << "Failed to open the TensorRT calibration cache file: " << path << std::endl;
    return;
  }
  file.write(cache, size);
  file.close();
  if (file.fail()) {
    Logger() << "Failed to write the TensorRT calibration cache file: " << path << std::endl;
    return;
  }
  *logger << "TensorRT calibration cache path: " << path << std::endl;
}

py::bytes ExportModel(const std::string& model_file_path, const std::string& parameters_file_path,
                      int32_t opset_version, bool auto_upgrade_opset, bool verbose_log,
                      bool run_model_checker, bool allow_experimental_ops, bool optimize_graph,
                      const std::map<std::string, std::string>& custom_op_map,
                      const std::string& deploy_backend, const std::string& calibration_cache_path,
                      const std::string& external_data_path, bool export_as_fp16) {
  Logger logger(verbose_log, "[Tarvel2ONNX]");
  logger << "Start to parse TarvelTarvel model..." << std::endl;
  logger << "Model file path: " << model_file_path << std::endl;
  logger << "Parameters file path: " << parameters_file_path << std::endl;

  std::unique_ptr<CustomOp[]> records;
  if (!custom_op_map.empty()) {
    for (const auto& entry : custom_op_map) {
      CheckCustomOpText(entry.first, "key");
      CheckCustomOpText(entry.second, "value");
    }
    records.reset(new CustomOp[custom_op_map.size()]);
    size_t i = 0;
    for (const auto& entry : custom_op_map) {
      std::memcpy(records[i].source_op, entry.first.c_str(), entry.first.size() + 1);
      std::memcpy(records[i].target_op, entry.second.c_str(), entry.second.size() + 1);
      ++i;
    }
  }

  // The model is serialised straight into the bytes object that is returned, so its bytes are
  // never held twice.
  py::object model;
  bool allocation_failed = false;
  const ModelBufferAllocator into_bytes = [&](size_t size) -> char* {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) {
      PyErr_Clear();
      allocation_failed = true;
      return nullptr;
    }
    model = py::reinterpret_steal<py::object>(bytes);
    AdviseHugePages(PyBytes_AS_STRING(bytes), size);
    return PyBytes_AS_STRING(bytes);
  };
  char* cache = nullptr;
  int cache_size = 0;
  bool external_data_written = false;
  const bool ok = ExportToBuffer(
      model_file_path.c_str(), parameters_file_path.c_str(), into_bytes, opset_version,
      auto_upgrade_opset, verbose_log, run_model_checker, allow_experimental_ops, optimize_graph,
      records.get(), static_cast<int>(custom_op_map.size()), deploy_backend.c_str(), &cache,
      &cache_size, external_data_path.c_str(), &external_data_written, export_as_fp16, nullptr, 0);
  std::unique_ptr<char[]> cache_owner(cache);
  if (allocation_failed) py::pybind11_fail("Could not allocate bytes object!");
  if (!ok) {
    logger << "Tarvel model convert failed." << std::endl;
    return py::bytes("", 0);
  }
  if (cache_size > 0) WriteCalibrationCache(calibration_cache_path, cache, cache_size, &logger);
  cache_owner.reset();
  return py::reinterpret_steal<py::bytes>(model.release());
}

void OptimizeModelFile(const std::string& input_model_path, const std::string& output_model_path,
                       const std::map<std::string, std::vector<int32_t>>& input_shapes) {
  OptimizeOnnxModelFile(input_model_path, output_model_path, input_shapes);
}

void ConvertFileToFp16(const std::string& input_model_path, const std::string& output_model_path) {
  ConvertOnnxFileToFp16(input_model_path, output_model_path);
}

std::vector<std::string> SupportedOperators() { return SupportedOperatorNames(); }

void InitModule(py::module_& m) {
  m.doc() = "Tarvel2ONNX: export TarvelTarvel to ONNX";
  m.def("export", &FromPython<&ExportModel>::Call);
  m.def("optimize", &FromPython<&OptimizeModelFile>::Call);
  m.def("convert_to_fp16", &FromPython<&ConvertFileToFp16>::Call);
  m.def("get_all_supported_operators", &SupportedOperators);
}

}  // namespace
}  // namespace tarvel2onnx

static PyModuleDef tarvel2onnx_module_def;

// The module entry, written out (rather than PYBIND11_MODULE) so that the version check compares
// with the Python the build was configured for.
extern "C" PYBIND11_EXPORT PyObject* PyInit_tarvel2onnx_cpp2py_export() {
  const char* runtime = Py_GetVersion();
  if (!tarvel2onnx::PythonVersionMatches(TARVEL2ONNX_PYTHON_VERSION, runtime)) {
    PyErr_SetString(
        PyExc_ImportError,
        tarvel2onnx::PythonVersionMismatchText(TARVEL2ONNX_PYTHON_VERSION, runtime).c_str());
    return nullptr;
  }
  PYBIND11_ENSURE_INTERNALS_READY
  auto m = py::module_::create_extension_module("tarvel2onnx_cpp2py_export", nullptr,
                                                &tarvel2onnx_module_def);
  try {
    tarvel2onnx::InitModule(m);
    return m.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}
