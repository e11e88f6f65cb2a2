// A fatal error inside a native entry point ends that call, not the process: Export and
// ConvertFP32ToFP16 return false with their outputs untouched after the "[ERROR] ..." line (so do
// they after an exception of a library on the way, whose text the line then holds), the
// readers throw std::runtime_error, and the process-wide state is as before the call, so the
// next call gives what it gives in a fresh process. Programs from tests/cpp/converter_fixtures.py
// (FAILING). scripts/sanitize.sh runs this file again under ASan+LeakSanitizer
// (export_failure_sanitize_tests): no failing call may leak.

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "api/export.h"
#include "api/fp16_entry.h"
#include "api/readers.h"
#include "core/mapper.h"
#include "core/registry.h"
#include "fixture_dir.h"
#include "optimizer/pass_registry.h"

namespace {

const std::string& FixtureFolder() {
  static FixtureDir files("converter_fixtures");
  return files.dir();
}

std::string Model(const std::string& name) { return FixtureFolder() + "/" + name + ".tvmodel"; }
std::string Params(const std::string& name) { return FixtureFolder() + "/" + name + ".tvparams"; }

// What a conversion leaves in the process: the export opset, the name counters and the passes.
struct ProcessState {
  int32_t export_opset = tarvel2onnx::_export_opset;
  std::map<std::string, int64_t> counters = tarvel2onnx::MapperRegistry::Instance()->_name_counters;
  std::vector<std::string> pass_names = onnx::optimization::GetGlobalPassRegistry().pass_names;
  std::map<std::string, const void*> passes = PassObjects();

  static std::map<std::string, const void*> PassObjects() {
    std::map<std::string, const void*> objects;
    for (const auto& entry : onnx::optimization::GetGlobalPassRegistry().passes) {
      objects[entry.first] = entry.second.get();
    }
    return objects;
  }
  bool operator==(const ProcessState& o) const {
    return export_opset == o.export_opset && counters == o.counters && pass_names == o.pass_names &&
           passes == o.passes;
  }
};

struct Outcome {
  bool ok = false;
  std::string model;
  std::string err;
  bool outputs_untouched = true;
};

// One Export (file or memory form) with optimisation on, at opset 13 with auto-upgrade.
Outcome RunExport(const std::string& name, bool from_memory, bool experimental = false) {
  char sentinel = 0;
  char* model = &sentinel;
  int size = -7;
  char* cache = &sentinel;
  int cache_size = -9;
  bool written = false;
  const std::string program = ReadBytes(Model(name));
  const std::string params = ReadBytes(Params(name));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Outcome r;
  if (from_memory) {
    r.ok = tarvel2onnx::Export(program.data(), static_cast<int64_t>(program.size()), params.data(),
                               static_cast<int64_t>(params.size()), &model, &size, 13, true, false,
                               false, experimental, true, nullptr, 0, "onnxruntime", &cache,
                               &cache_size, "", &written, false, nullptr, 0);
  } else {
    r.ok = tarvel2onnx::Export(Model(name).c_str(), Params(name).c_str(), &model, &size, 13, true,
                               false, false, experimental, true, nullptr, 0, "onnxruntime", &cache,
                               &cache_size, "", &written, false, nullptr, 0);
  }
  r.err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  if (r.ok) {
    r.model.assign(model, static_cast<size_t>(size));
    delete[] model;
  }
  r.outputs_untouched =
      model == &sentinel && size == -7 && cache == &sentinel && cache_size == -9 && !written;
  return r;
}

}  // namespace

TEST(EntryFailure, AFatalExportReturnsFalseAndTheNextExportIsAsBefore) {
  ASSERT_FALSE(FixtureFolder().empty());
  const Outcome before = RunExport("activations", false);
  ASSERT_TRUE(before.ok) << before.err;

  // (fixture, message, whether the memory form ends fatally too rather than by a plain false)
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"fail_unsupported", "Due to the unsupported operators, the conversion is aborted: no_such_op",
       true},
      // The message names every type without a mapper once, in ascending order.
      {"fail_unsupported_detection",
       "Due to the unsupported operators, the conversion is aborted: box_coder, multiclass_nms, "
       "prior_box",
       true},
      {"fail_missing_attribute", "Cannot found attribute strides in op: conv2d", true},
      // The buffer reader reports a lod level as a damaged record.
      {"fail_lod_level", "Tarvel2ONNX: Only support weight with lod_level = 0.", false},
      {"fail_bad_dtype", "Unexpected data type: 7", true},
      // In a conversion body, with nodes built; in the sixty-fifth nested graph.
      {"fail_in_body",
       "Only support data type of BOOL/FLOAT/DOUBLE/INT32/INT64 in Constant function.", true},
      {"fail_nested_whiles",
       "The control flow of the model is nested more than 64 levels deep, the conversion is "
       "aborted.",
       true},
      // Without the parameter file (an empty one; no parameter bytes in memory), or with one
      // lacking a record, the parameters are not there to become Constant nodes.
      {"fail_no_parameters",
       "The program reads the parameter w, but no parameter file holds it: give the model's "
       "parameter file, with a record for every parameter.",
       true},
      {"fail_missing_record",
       "The program reads the parameter w, but no parameter file holds it: give the model's "
       "parameter file, with a record for every parameter.",
       true},
      // A record whose dims contradict the parameter's declaration, from either reader.
      {"fail_foreign_parameters",
       "Parameter w is declared with shape [2, 3], but its record (number 0 in the parameter "
       "file) has shape [3, 2]: the parameter file may belong to another program, or miss a "
       "record (records are matched to the parameters by position in sorted-name order).",
       true},
      // An exception of the optimisation layer (std::invalid_argument) ends the call the same way.
      {"fail_undefined_input", "Input ghost is undefined!", true},
  };
  for (const auto& [name, message, fatal_in_memory] : cases) {
    for (bool from_memory : {false, true}) {
      SCOPED_TRACE(name + (from_memory ? " (memory)" : " (files)"));
      const bool fatal = !from_memory || fatal_in_memory;
      const ProcessState state;
      const Outcome failed = RunExport(name, from_memory, name == "fail_nested_whiles");
      EXPECT_FALSE(failed.ok);
      EXPECT_EQ(failed.err, fatal ? "[ERROR] " + message + "\n" : "");
      EXPECT_TRUE(failed.outputs_untouched);
      EXPECT_TRUE(ProcessState() == state);
    }
  }
  const Outcome after = RunExport("activations", true);
  ASSERT_TRUE(after.ok) << after.err;
  EXPECT_EQ(after.model, before.model);
}

TEST(EntryFailure, AFatalFloat16ConversionReturnsFalse) {
  // Add(x, t) -> y and Tanh(y) -> t read each other: the topological sort refuses the graph.
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto* graph = model.mutable_graph();
  for (const char* io : {"x", "y"}) {
    onnx::ValueInfoProto* info = std::string(io) == "x" ? graph->add_input() : graph->add_output();
    info->set_name(io);
    auto* tensor = info->mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(onnx::TensorProto::FLOAT);
    tensor->mutable_shape()->add_dim()->set_dim_value(2);
  }
  onnx::NodeProto* add = graph->add_node();
  add->set_op_type("Add");
  add->add_input("x");
  add->add_input("t");
  add->add_output("y");
  onnx::NodeProto* tanh = graph->add_node();
  tanh->set_op_type("Tanh");
  tanh->add_input("y");
  tanh->add_output("t");
  const std::string bytes = model.SerializeAsString();

  char sentinel = 0;
  char* out = &sentinel;
  int32_t size = -3;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const ProcessState state;
  EXPECT_FALSE(tarvel2onnx::ConvertFP32ToFP16(bytes.data(), static_cast<int32_t>(bytes.size()),
                                              &out, &size));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[ERROR] The number of nodes after topological sorting is not equal to the number "
            "before sorting\n");
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ProcessState() == state);
  EXPECT_EQ(out, &sentinel);
  EXPECT_EQ(size, -3);
}

TEST(EntryFailure, AFailingReaderThrowsAndTheNextReadWorks) {
  ASSERT_FALSE(FixtureFolder().empty());
  const std::string garbage = "\xff\xff\xff\xff not a program";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::string what;
  try {
    tarvel2onnx::TarvelReader reader(garbage.data(), static_cast<int32_t>(garbage.size()));
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[ERROR] Failed to parse TarvelTarvel model.\n");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(what, "Failed to parse TarvelTarvel model.");

  const std::string program = ReadBytes(Model("activations"));
  tarvel2onnx::TarvelReader reader(program.data(), static_cast<int32_t>(program.size()));
  ASSERT_EQ(reader.input_count, 1);
  EXPECT_STREQ(reader.input_infos[0].tensor_name, "x");
  EXPECT_EQ(reader.output_count, 2);
}
