// The native Export road and the conversion run's scans, on models written by the fixture
// builder (tests/cpp/converter_fixtures.py). Operators "cvt_*" are served by test mappers that are
// registered only inside forked children (EXPECT_EXIT / EXPECT_DEATH), so the registry of the
// test process itself stays as the library made it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "api/export.h"
#include "core/mapper.h"
#include "fixture_dir.h"
#include "mapper_generator.h"
#include "ort_run.h"

namespace {

using tarvel2onnx::CustomOp;

// ---- Fixture models --------------------------------------------------------------------------

class FixtureFiles {
 public:
  // The static is built on the first call and shared by the tests after that. Each test asserts on
  // Dir() before it forks a child, so the child inherits the finished fixtures instead of building
  // its own.
  static const std::string& Dir() {
    static FixtureDir files("converter_fixtures");
    return files.dir();
  }
};

std::string ModelPath(const std::string& name) {
  return FixtureFiles::Dir() + "/" + name + ".tvmodel";
}
std::string ParamsPath(const std::string& name) {
  return FixtureFiles::Dir() + "/" + name + ".tvparams";
}

// ---- Test mappers (children only) ------------------------------------------------------------

// "cvt_needN" needs opset N, "cvt_refuse*" cannot be converted, "cvt_experimental" is marked
// experimental; each converts into an Identity from X to Out.
class TestMapper : public tarvel2onnx::Mapper {
 public:
  TestMapper(const tarvel2onnx::ProgramParser* p, tarvel2onnx::OnnxHelper* helper, int32_t block,
             int32_t op)
      : Mapper(p, helper, block, op) {
    if (GetOpDesc().type() == "cvt_experimental") SetExperimentalFlag();
  }
  // A negative result marks the operator as not convertible, and a positive one is the lowest
  // opset it needs. The type is matched by prefix, so "cvt_refuse2" is refused just like
  // "cvt_refuse".
  int32_t MinimumOpset(bool verbose) override {
    const std::string type = GetOpDesc().type();
    if (type.rfind("cvt_refuse", 0) == 0) {
      ErrorStream() << "cannot convert this one." << std::endl;
      return -1;
    }
    if (type.rfind("cvt_need", 0) == 0) {
      // The prefix "cvt_need" has 8 characters, so "cvt_need12" leaves "12" and gives opset 12. A
      // name without digits after the prefix would make std::stoi throw.
      const int32_t opset = std::stoi(type.substr(8));
      InfoStream(verbose, opset) << tarvel2onnx::MinimalOpsetText(opset) << std::endl;
      return opset;
    }
    // "cvt_experimental" ends up here: its opset is no obstacle, so only the experimental flag can
    // keep it from converting.
    return 7;
  }
  // This is the only conversion method the class defines, so exports at opset 12 or 19 rely on it
  // as well.
  void Opset7() override {
    _onnx_helper->NewNode("Identity", {GetInput("X")[0].tensor_name},
                          {GetOutput("Out")[0].tensor_name});
  }
};

void RegisterTestMappers() {
  // The registry is handed the address of the generator, so the object is static and outlives this
  // call. One generator serves all the names, because TestMapper tells them apart by the operator
  // type.
  static MapperGenerator<TestMapper> generator("TestMapper");
  for (const char* name : {"cvt_need11", "cvt_need12", "cvt_need19", "cvt_need20", "cvt_refuse",
                           "cvt_refuse2", "cvt_experimental"}) {
    tarvel2onnx::MapperRegistry::Instance()->Register(name, &generator);
  }
}

// ---- Export calls ----------------------------------------------------------------------------

struct Options {
  int32_t opset = 11;
  bool auto_upgrade = true;
  bool verbose = false;
  bool experimental = false;
  CustomOp* custom_ops = nullptr;
  int custom_op_count = 0;
  char** fp32 = nullptr;
  int fp32_count = 0;
};

// What one export gave back. The model stays empty when the export fails, and the log stays empty
// when capture is off.
struct Result {
  bool ok = false;
  std::string model;
  std::string log;
};

// With capture off the log goes straight to standard output (for children that end fatally).
Result ExportFiles(const std::string& name, const Options& o = Options(), bool capture = true) {
  // Starting from null keeps the delete[] below valid after a failed export, which leaves the
  // pointer as it was.
  char* model = nullptr;
  int size = 0;
  if (capture) testing::internal::CaptureStdout();
  Result r;
  r.ok = tarvel2onnx::Export(ModelPath(name).c_str(), ParamsPath(name).c_str(), &model, &size,
                             o.opset, o.auto_upgrade, o.verbose, false, o.experimental, false,
                             o.custom_ops, o.custom_op_count, "onnxruntime", nullptr, nullptr, "",
                             nullptr, false, o.fp32, o.fp32_count);
  // The capture ends before any return, on success and failure alike, because GoogleTest allows
  // only one capture of standard output at a time.
  if (capture) r.log = testing::internal::GetCapturedStdout();
  // The serialized model can contain zero bytes, so it is copied by its size and not as a C
  // string.
  if (r.ok) r.model.assign(model, static_cast<size_t>(size));
  // The buffer belongs to the caller once Export has succeeded.
  delete[] model;
  return r;
}

// Runs body in a forked child with the test mappers registered and standard output joined to
// standard error; the child exits 0 when body returns an empty text, else prints it and exits 1.
#define EXPECT_CHILD_PASSES(body)             \
  EXPECT_EXIT(                                \
      {                                       \
        RegisterTestMappers();                \
        const std::string failure = (body)(); \
        std::fputs(failure.c_str(), stderr);  \
        std::fflush(stderr);                  \
        _exit(failure.empty() ? 0 : 1);       \
      },                                      \
      ::testing::ExitedWithCode(0), "")

// Standard output and standard error of body(), joined in the order written (also inside a
// death-test child, whose standard error GoogleTest captures already).
template <typename Body>
std::string JoinedOutput(Body&& body) {
  // Text buffered before the call has to reach its old target first, or it would be flushed into
  // the file and counted as output of body.
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE* file = std::tmpfile();
  const int saved_stdout = dup(1);
  const int saved_stderr = dup(2);
  // Both descriptors now refer to the same open file and share one write position, so their texts
  // follow each other instead of overwriting. The order in the file is the order in which the
  // streams are flushed.
  dup2(fileno(file), 1);
  dup2(fileno(file), 2);
  body();
  // This flush must come before the descriptors are restored, otherwise the last buffered text
  // would go to the old targets and be missing from the result.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_stdout, 1);
  dup2(saved_stderr, 2);
  close(saved_stdout);
  close(saved_stderr);
  std::string output;
  // The writes moved the shared position to the end of the file, so reading has to start over from
  // the beginning.
  std::rewind(file);
  // The character is kept as an int so that a byte of value 255 is not mistaken for EOF.
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) output += static_cast<char>(c);
  std::fclose(file);
  return output;
}

// Runs the export of body (a Result) in a forked child with the test mappers registered and
// expects it to fail, the process going on, with exactly the given output (standard output and
// standard error joined); ..._ENDING_WITH expects the output to end so.
#define EXPECT_CHILD_EXPORT_FAILS(body, expected, whole)                                   \
  EXPECT_CHILD_PASSES([&] {                                                                \
    Result r;                                                                              \
    const std::string output = JoinedOutput([&] { r = (body)(); });                        \
    if (r.ok) return std::string("the export succeeded");                                  \
    const std::string want = (expected);                                                   \
    const bool tail = output.size() >= want.size() &&                                      \
                      output.compare(output.size() - want.size(), want.size(), want) == 0; \
    return ExpectEqual("output", (whole) || !tail ? output : want, want);                  \
  })
#define EXPECT_CHILD_EXPORT_FAILS_WITH(body, expected) \
  EXPECT_CHILD_EXPORT_FAILS(body, expected, true)
// When the tail matches, the macro compares the expected text with itself and so gets an empty
// failure. When it does not, the whole output goes into the message, which shows what was printed
// instead.
#define EXPECT_CHILD_EXPORT_FAILS_ENDING_WITH(body, expected) \
  EXPECT_CHILD_EXPORT_FAILS(body, expected, false)

std::string Escape(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Puts the logger's default prefix and a line end around each text: {"a", "b"} becomes
// "[Tarvel2ONNX] a\n[Tarvel2ONNX] b\n".
std::string LogLines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += "[Tarvel2ONNX] " + l + "\n";
  return out;
}

// Returns the difference as text instead of using an EXPECT macro, because a forked child reports
// through its exit code and standard error. An empty text means equal, so several results can be
// joined with +=.
std::string ExpectEqual(const std::string& what, const std::string& got, const std::string& want) {
  if (got == want) return "";
  return what + ":\n--- got\n" + got + "--- want\n" + want;
}

}  // namespace

TEST(NativeExport, FilesAndMemoryGiveTheSameModel) {
  ASSERT_FALSE(FixtureFiles::Dir().empty());
  Result from_files = ExportFiles("activations");
  ASSERT_TRUE(from_files.ok) << from_files.log;

  // The same two files are read into memory, so any difference between the models comes from the
  // way they were passed in.
  const std::string program = ReadBytes(ModelPath("activations"));
  const std::string params = ReadBytes(ParamsPath("activations"));
  char* model = nullptr;
  int size = -1;
  ASSERT_TRUE(tarvel2onnx::Export(program.data(), static_cast<int64_t>(program.size()),
                                  params.data(), static_cast<int64_t>(params.size()), &model, &size,
                                  11, true, false, false, false, false, nullptr, 0, "onnxruntime",
                                  nullptr, nullptr, "", nullptr, false, nullptr, 0));
  // The models are compared byte by byte, so two conversions of one program must also serialize
  // identically. The sizes are checked first, which gives a short message when they differ.
  ASSERT_EQ(static_cast<size_t>(size), from_files.model.size());
  EXPECT_EQ(std::string(model, static_cast<size_t>(size)), from_files.model);
  delete[] model;

  onnx::ModelProto proto;
  ASSERT_TRUE(proto.ParseFromString(from_files.model));
  // The IR version follows the opset: 6 goes with opset 11 here, and later tests expect 7 with
  // opset 12 and 9 with opset 19.
  EXPECT_EQ(proto.ir_version(), 6);
  ASSERT_EQ(proto.opset_import_size(), 1);
  EXPECT_EQ(proto.opset_import(0).version(), 11);
  std::vector<double> x = testutil::RandomValues(6, -2, 2);
  testutil::TensorMap out = testutil::RunOrt(proto, {{"x", testutil::F32({2, 3}, x)}});
  ASSERT_EQ(out.count("t2"), 1u);
  ASSERT_EQ(out.count("wt"), 1u);
  for (size_t i = 0; i < 6; ++i) {
    // The expected value is the exponential of the input clipped at zero: x = -1 gives exp(0) = 1,
    // and x = 1 gives about 2.718.
    EXPECT_NEAR(out["t2"].values[i], std::exp(std::max(x[i], 0.0)), 1e-5);
    // This output does not depend on x. Element 3, for example, must be tanh(0.3), about 0.291.
    EXPECT_NEAR(out["wt"].values[i], std::tanh(static_cast<float>(i) / 10), 1e-6);
  }
}

TEST(NativeExport, FailuresLeaveEveryOutputUntouched) {
  ASSERT_FALSE(FixtureFiles::Dir().empty());
  // Its address only serves as a recognizable pointer value. A failed call that cleared or
  // replaced an output pointer would no longer leave this address in it.
  char sentinel = 0;
  char* model = &sentinel;
  int size = 1234;
  char* cache = &sentinel;
  int cache_size = 77;
  bool written = false;
  // The lambda and the direct call below share the same output variables, so a write by any one of
  // the failing calls shows up in the checks at the end.
  auto call_files = [&](const std::string& program, CustomOp* ops, int count) {
    return tarvel2onnx::Export(program.c_str(), "", &model, &size, 11, true, false, false, false,
                               false, ops, count, "onnxruntime", &cache, &cache_size, "", &written,
                               false, nullptr, 0);
  };
  testing::internal::CaptureStdout();
  EXPECT_FALSE(call_files(FixtureFiles::Dir() + "/missing.tvmodel", nullptr, 0));
  const std::string garbage = "definitely not a program";
  EXPECT_FALSE(tarvel2onnx::Export(garbage.data(), static_cast<int64_t>(garbage.size()), nullptr, 0,
                                   &model, &size, 11, true, false, false, false, false, nullptr, 0,
                                   "onnxruntime", &cache, &cache_size, "", &written, false, nullptr,
                                   0));
  // A custom record whose field has no terminator within its 100 bytes.
  CustomOp records[2];
  // Filling the whole array leaves no room for a terminating zero. Record 0 keeps its defaults, so
  // the message has to name index 1 and not merely the first record.
  std::memset(records[1].target_op, 'x', sizeof(records[1].target_op));
  EXPECT_FALSE(call_files(ModelPath("activations"), records, 2));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Custom operator record 1 is refused: source_op and target_op must be texts "
                     "of at most 99 characters."),
            std::string::npos)
      << log;
  EXPECT_EQ(model, &sentinel);
  EXPECT_EQ(size, 1234);
  EXPECT_EQ(cache, &sentinel);
  EXPECT_EQ(cache_size, 77);
  EXPECT_FALSE(written);
}

TEST(NativeExport, EmptyListsAndQuietSuccess) {
  ASSERT_FALSE(FixtureFiles::Dir().empty());
  // With a count of 0 or -3 this record must be ignored, although the pointer to it is valid.
  CustomOp one;
  // A null record array with a count, a record array with a count of 0, a null float32 list with
  // a count: all mean "none". Nothing of the entry's own is printed without verbose.
  for (auto [ops, count] : {std::pair<CustomOp*, int>{nullptr, 5}, {&one, 0}, {&one, -3}}) {
    Options o;
    o.custom_ops = ops;
    o.custom_op_count = count;
    // The list pointer stays null here, so the count of 3 must not lead to a read.
    o.fp32_count = 3;
    Result r = ExportFiles("activations", o);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.log, "");
    onnx::ModelProto proto;
    ASSERT_TRUE(proto.ParseFromString(r.model));
    // A single import means that no custom operator domain was added; the export with a custom
    // operator further down has two.
    EXPECT_EQ(proto.opset_import_size(), 1);
  }
}

TEST(NativeExport, VerboseRunLogsTheEntryAndTheOpsetChoice) {
  ASSERT_FALSE(FixtureFiles::Dir().empty());
  Options o;
  o.verbose = true;
  // Opset 5 lies below the lowest supported one, so the run raises it to 7 and logs the change
  // before the final choice.
  o.opset = 5;
  Result r = ExportFiles("activations", o);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.log,
            LogLines({"Start to parsing Tarvel model...", "Opset version will change to 7 from 5",
                      "Use opset_version = 7 for ONNX export."}));
}

TEST(ConversionRun, OnlyARequirementAboveTheRunningMaximumIsReported) {
  ASSERT_FALSE(FixtureFiles::Dir().empty());
  EXPECT_CHILD_PASSES([] {
    Options o;
    o.opset = 9;
    o.verbose = true;
    Result r = ExportFiles("need12_then_11", o);
    // The maximum starts at 9. The first operator lifts it to 12, and the 11 of the second is not
    // above that, so only one "Due to the operator" line follows. Both information lines still
    // appear, since 12 and 11 each exceed the requested 9.
    std::string failure =
        ExpectEqual("12 then 11", r.log,
                    LogLines({"Start to parsing Tarvel model...",
                              "[cvt_need12: t0] Requires the minimal opset version of 12.",
                              "[cvt_need11: t1] Requires the minimal opset version of 11.",
                              "Due to the operator: cvt_need12, requires opset_version >= 12.",
                              "Opset version will change to 12 from 9",
                              "Use opset_version = 12 for ONNX export."}));
    r = ExportFiles("need11_then_12", o);
    // In this order the maximum climbs from 9 to 11 and then to 12, so both operators are
    // reported.
    failure +=
        ExpectEqual("11 then 12", r.log,
                    LogLines({"Start to parsing Tarvel model...",
                              "[cvt_need11: t0] Requires the minimal opset version of 11.",
                              "[cvt_need12: t1] Requires the minimal opset version of 12.",
                              "Due to the operator: cvt_need11, requires opset_version >= 11.",
                              "Due to the operator: cvt_need12, requires opset_version >= 12.",
                              "Opset version will change to 12 from 9",
                              "Use opset_version = 12 for ONNX export."}));
    onnx::ModelProto proto;
    if (!r.ok || !proto.ParseFromString(r.model) || proto.ir_version() != 7 ||
        proto.opset_import(0).version() != 12) {
      failure += "the model is not an opset 12 model of IR version 7\n";
    }
    return failure;
  });
}

TEST(ConversionRun, EachRunScansWithItsOwnRequestedOpset) {
  ASSERT_FALSE(FixtureFiles::Dir().empty());
  // The informational line of a mapper depends on the export opset during the scan; a previous
  // conversion at a high opset must not silence it.
  EXPECT_CHILD_PASSES([] {
    Options o;
    // Opset 17 already meets both requirements, so this run must print no information line.
    o.opset = 17;
    o.verbose = true;
    Result first = ExportFiles("need11_then_12", o);
    // The second run is made in the same process, where a leftover 17 would still be visible.
    // Requirement 11 exceeds 9 but not 17, so the line appears only if the scan uses the new
    // request.
    o.opset = 9;
    Result second = ExportFiles("need11_then_12", o);
    std::string failure;
    if (first.log.find("Requires the minimal") != std::string::npos) failure += first.log;
    if (second.log.find("[cvt_need11: t0] Requires the minimal opset version of 11.") ==
        std::string::npos) {
      failure += "second run lacks the information line:\n" + second.log;
    }
    return failure;
  });
}

TEST(ConversionRun, ImpossibleOpsetsEndTheRun) {
  ASSERT_FALSE(FixtureFiles::Dir().empty());
  const std::string fatal = "[ERROR] Due to opset version, the model exporting is aborted.\n";
  // A requirement above 19 ends the run even with the automatic upgrade.
  EXPECT_CHILD_EXPORT_FAILS_ENDING_WITH(([] {
                                          Options o;
                                          o.verbose = true;
                                          // Capture is off because the macro redirects the
                                          // descriptors itself and needs the log and the error
                                          // text together. Only the end is compared, since a
                                          // verbose run prints other lines first.
                                          return ExportFiles("need20", o, false);
                                        }),
                                        LogLines({"The Opset Version must be between 7 and 19",
                                                  "Opset version will change to 20 from 11"}) +
                                            fatal);
  EXPECT_CHILD_EXPORT_FAILS_ENDING_WITH(([] {
                                          Options o;
                                          o.opset = 9;
                                          // The model needs opset 12 and 9 was requested. Without
                                          // the automatic upgrade the run may only say which opset
                                          // to set, and then it fails.
                                          o.auto_upgrade = false;
                                          o.verbose = true;
                                          return ExportFiles("need11_then_12", o, false);
                                        }),
                                        LogLines({"Please set the opset_version to 12 or set "
                                                  "auto_upgrade_opset=true."}) +
                                            fatal);
}

TEST(ConversionRun, ARequirementOf19IsMetAtOpset19) {
  ASSERT_FALSE(FixtureFiles::Dir().empty());
  EXPECT_CHILD_PASSES([] {
    Options o;
    o.verbose = true;
    Result r = ExportFiles("need19", o);
    if (!r.ok) return "conversion failed:\n" + r.log;
    onnx::ModelProto proto;
    // The explicit std::string is needed because a lambda with a deduced return type must return
    // the same type everywhere, and a bare literal would be a const char*.
    if (!proto.ParseFromString(r.model)) return std::string("no model");
    std::string failure =
        ExpectEqual("opset", std::to_string(proto.opset_import(0).version()), "19");
    failure += ExpectEqual("IR version", std::to_string(proto.ir_version()), "9");
    // Verbose is on for the sake of this line, which shows that 19 was reached by the upgrade from
    // 11.
    if (r.log.find("Opset version will change to 19 from 11") == std::string::npos) {
      failure += "no upgrade line:\n" + r.log;
    }
    return failure;
  });
}

TEST(ConversionRun, AMapperRefusalAbortsLikeAnUnsupportedOperator) {
  ASSERT_FALSE(FixtureFiles::Dir().empty());
  // The scan goes on after the first refusal: the operators writing t0 and t2 both report, and
  // then both are named in the summary and in the final error. The whole output is compared, so an
  // extra line would fail the test.
  EXPECT_CHILD_EXPORT_FAILS_WITH(([] { return ExportFiles("refusing", Options(), false); }),
                                 "[ERROR][Tarvel2ONNX] [cvt_refuse: t0] cannot convert this one.\n"
                                 "[ERROR][Tarvel2ONNX] [cvt_refuse2: t2] cannot convert this one.\n"
                                 "[Tarvel2ONNX] Oops, there are some operators not supported yet, "
                                 "including cvt_refuse,cvt_refuse2,\n"
                                 "[ERROR] Due to the unsupported operators, the conversion is "
                                 "aborted: cvt_refuse, cvt_refuse2\n");
}

TEST(ConversionRun, ExperimentalMappersNeedTheSwitch) {
  ASSERT_FALSE(FixtureFiles::Dir().empty());
  // The refusal names the switch that lets the operator convert.
  EXPECT_CHILD_EXPORT_FAILS_WITH(([] { return ExportFiles("experimental", Options(), false); }),
                                 "[Tarvel2ONNX] Oops, there are some operators not supported yet, "
                                 "including cvt_experimental,\n"
                                 "[Tarvel2ONNX] These operators convert with the experimental "
                                 "switch: cvt_experimental. Set allow_experimental_ops (the 7th "
                                 "argument of export) to True.\n"
                                 "[ERROR] Due to the unsupported operators, the conversion is "
                                 "aborted: cvt_experimental\n");
  // The same fixture converts once the switch is on, so the flag alone caused the refusal above.
  EXPECT_CHILD_PASSES([] {
    Options o;
    o.experimental = true;
    Result r = ExportFiles("experimental", o);
    return r.ok ? std::string() : "conversion failed:\n" + r.log;
  });
}

TEST(ConversionRun, ARegisteredOperatorListedAsCustomEndsTheRun) {
  ASSERT_FALSE(FixtureFiles::Dir().empty());
  CustomOp record;
  // Only the source name is set. The refusal is about "relu" having a mapper already, and the
  // "activations" program contains that operator.
  std::strcpy(record.source_op, "relu");
  Options o;
  o.custom_ops = &record;
  o.custom_op_count = 1;
  Result r;
  // No child is needed, as the library has its own mapper for relu and the failed export returns
  // to the caller. Capture is off so that JoinedOutput alone redirects standard output.
  const std::string output = JoinedOutput([&] { r = ExportFiles("activations", o, false); });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(output,
            "[ERROR] Operator relu doesn't support export as custom operator.\n");
}

TEST(NativeExport, TheLaterOfTwoRecordsForOneOperatorWins) {
  ASSERT_FALSE(FixtureFiles::Dir().empty());
  CustomOp records[2];
  std::strcpy(records[0].source_op, "my_custom");
  std::strcpy(records[0].target_op, "First");
  std::strcpy(records[1].source_op, "my_custom");
  std::strcpy(records[1].target_op, "Second");
  Options o;
  o.custom_ops = records;
  o.custom_op_count = 2;
  Result r = ExportFiles("custom", o);
  ASSERT_TRUE(r.ok) << r.log;
  // One line for two records shows that the first was replaced and not exported as well. It is
  // printed although verbose is off.
  EXPECT_EQ(r.log, LogLines({"my_custom is exported as custom operator: Second"}));
  onnx::ModelProto proto;
  ASSERT_TRUE(proto.ParseFromString(r.model));
  ASSERT_EQ(proto.opset_import_size(), 2);
  // The records name no domain, so the node goes into the domain "Tarvel" at version 1, which the
  // model has to import next to the standard operators.
  EXPECT_EQ(proto.opset_import(1).domain(), "Tarvel");
  EXPECT_EQ(proto.opset_import(1).version(), 1);
  int custom_nodes = 0;
  for (const auto& node : proto.graph().node()) {
    if (node.domain() != "Tarvel") continue;
    ++custom_nodes;
    EXPECT_EQ(node.op_type(), "Second");
    EXPECT_EQ(node.input(0), "t0");
    EXPECT_EQ(node.output(0), "t1");
  }
  // The count catches a model without any custom node, for which the checks inside the loop would
  // not run at all.
  EXPECT_EQ(custom_nodes, 1);
}

TEST(NativeExport, Float32OperatorTypesStayFloat32InAFloat16Export) {
  ASSERT_FALSE(FixtureFiles::Dir().empty());
  const std::string program = ReadBytes(ModelPath("activations"));
  const std::string params = ReadBytes(ParamsPath("activations"));
  // Export takes a list of non-const char pointers, so the name sits in a writable array and not
  // in a string literal.
  char exp_type[] = "Exp";
  char* fp32_types[] = {exp_type};
  char* model = nullptr;
  int size = 0;
  // Export is called directly because ExportFiles always passes false for the float16 switch, the
  // argument before the list of types.
  ASSERT_TRUE(tarvel2onnx::Export(program.data(), static_cast<int64_t>(program.size()),
                                  params.data(), static_cast<int64_t>(params.size()), &model, &size,
                                  13, true, false, false, false, false, nullptr, 0, "onnxruntime",
                                  nullptr, nullptr, "", nullptr, true, fp32_types, 1));
  onnx::ModelProto proto;
  ASSERT_TRUE(proto.ParseFromArray(model, size));
  delete[] model;
  // Exp reads a FLOAT Cast of its input; Relu and Abs compute in FLOAT16.
  std::map<std::string, const onnx::NodeProto*> producer;
  // Maps each tensor name to the node that writes it. The pointers refer into proto, which must
  // stay alive and unchanged while the map is in use.
  for (const auto& node : proto.graph().node()) {
    for (const auto& out : node.output()) producer[out] = &node;
  }
  const onnx::NodeProto* exp_node = nullptr;
  for (const auto& node : proto.graph().node()) {
    if (node.op_type() == "Exp") exp_node = &node;
  }
  ASSERT_NE(exp_node, nullptr);
  // If the input came from the graph itself and not from a node, at() would throw and fail the
  // test.
  const onnx::NodeProto* feeding = producer.at(exp_node->input(0));
  ASSERT_EQ(feeding->op_type(), "Cast");
  // At opset 13 "to" is the only attribute of Cast, so index 0 is the target type.
  EXPECT_EQ(feeding->attribute(0).i(), onnx::TensorProto::FLOAT);

  std::vector<double> x = testutil::RandomValues(6, -2, 2, 7);
  testutil::TensorMap out = testutil::RunOrt(proto, {{"x", testutil::F32({2, 3}, x)}});
  ASSERT_EQ(out.size(), 2u);
  const std::string y = proto.graph().output(0).name();
  for (size_t i = 0; i < 6; ++i) {
    // The tolerance is wider than in the float32 test. Rounding a value just below 2 to FLOAT16
    // can shift it by about 0.0005, and the exponential magnifies that by up to exp(2), about 7.4,
    // giving an error near 0.004.
    EXPECT_NEAR(out[y].values[i], std::exp(std::max(x[i], 0.0)), 2e-2) << i;
  }
}
