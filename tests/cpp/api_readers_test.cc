// OnnxReader, TarvelReader and their records. ONNX models are built here with the protobuf API;
// framework programs come from the fixture builder (tests/cpp/api_reader_fixtures.py).
// scripts/sanitize.sh runs these tests (ApiReader*) again under ASan+UBSan.

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/readers.h"
#include "fixture_dir.h"

namespace {

using tarvel2onnx::ModelTensorInfo;
using tarvel2onnx::NMSParameters;
using tarvel2onnx::OnnxReader;
using tarvel2onnx::TarvelReader;

// ---- Fixtures --------------------------------------------------------------------------------

class ReaderFixtures {
 public:
  static const std::string& Dir() {
    // Built on the first call and shared by the tests of this process, so the fixture builder runs
    // once. Tests treat an empty path as a failed build and check it before they rely on the
    // programs.
    static FixtureDir files("api_reader_fixtures");
    return files.dir();
  }
};

std::string Program(const std::string& name) {
  // A missing fixture gives an empty string, not an error, which is why the tests of bad programs
  // check for empty bytes before they expect a certain message.
  std::ifstream f(ReaderFixtures::Dir() + "/" + name + ".tvmodel", std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

TarvelReader ReadProgram(const std::string& name) {
  // The bytes are gone when this returns, while tests go on reading the reader, so a reader must
  // own whatever it reports.
  const std::string bytes = Program(name);
  return TarvelReader(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// A reader's failure ends its constructor with a std::runtime_error carrying the message, after
// the line "[ERROR] <message>" on standard error; the pattern must match that line.
template <typename Make>
void ExpectReaderFails(Make&& make, const std::string& pattern) {
  // The capture covers nothing but the call and ends before the first assertion, so the text
  // compared below is what the reader itself wrote.
  testing::internal::CaptureStderr();
  std::string what;
  bool threw = false;
  try {
    make();
  } catch (const std::runtime_error& e) {
    threw = true;
    what = e.what();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(threw) << pattern;
  // Ties the two reports together: the line on standard error must be the exception's message with
  // the prefix and a newline, and nothing more.
  EXPECT_EQ(err, "[ERROR] " + what + "\n");
  // regex_search accepts a match anywhere, so a pattern pins the whole text only if it carries its
  // own ^ and $.
  EXPECT_TRUE(std::regex_search(err, std::regex(pattern))) << err << " !~ " << pattern;
}

// dims: -1 -> symbolic, -2 -> an empty dimension, others fixed (0 and negatives included via
// `raw_values`).
struct Dim {
  // ONNX stores a dimension as a number, as a name or as neither; the kind says which, and value
  // counts for kValue alone.
  enum Kind { kValue, kParam, kEmpty } kind;
  int64_t value;
};
Dim V(int64_t v) { return {Dim::kValue, v}; }
const Dim kSym{Dim::kParam, 0};
const Dim kEmpty{Dim::kEmpty, 0};

void SetInfo(onnx::ValueInfoProto* vi, const std::string& name, int elem_type,
             const std::vector<Dim>& dims, bool with_shape = true) {
  vi->set_name(name);
  // Asking for the mutable tensor type also marks the value as a tensor, even before an element
  // type is set.
  auto* tensor = vi->mutable_type()->mutable_tensor_type();
  tensor->set_elem_type(elem_type);
  // No shape at all differs from an empty list of dims: the first leaves the rank unknown, the
  // second declares a scalar with zero dimensions.
  if (!with_shape) return;
  auto* shape = tensor->mutable_shape();
  for (const Dim& d : dims) {
    auto* dim = shape->add_dim();
    // A kEmpty dimension passes both conditions by, which leaves an entry that counts towards the
    // rank but holds neither a number nor a name.
    if (d.kind == Dim::kValue) dim->set_dim_value(d.value);
    if (d.kind == Dim::kParam) dim->set_dim_param("batch");
  }
}

std::string Serialize(const onnx::ModelProto& model) { return model.SerializeAsString(); }

OnnxReader ReadOnnx(const onnx::ModelProto& model) {
  // As in ReadProgram, the buffer ends with this function and the returned reader has to do
  // without it.
  const std::string bytes = Serialize(model);
  return OnnxReader(bytes.data(), static_cast<int32_t>(bytes.size()));
}

std::vector<int64_t> DimsOf(const ModelTensorInfo& info) {
  // A record without dimensions has null dims and num_dims 0; adding 0 to a null pointer is
  // allowed in C++, so the result is an empty vector.
  return std::vector<int64_t>(info.dims, info.dims + info.num_dims);
}

// A model with what every ONNX model has: an IR version, a graph and an operator-set import.
onnx::ModelProto NewModel() {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(13);
  model.mutable_graph()->set_name("g");
  return model;
}

onnx::ModelProto ModelWithIo(int inputs, int outputs, int initializers = 0) {
  onnx::ModelProto model = NewModel();
  auto* g = model.mutable_graph();
  for (int i = 0; i < inputs; ++i) SetInfo(g->add_input(), "in" + std::to_string(i), 1, {V(1)});
  // These names appear both as graph inputs and as initializers, the way older ONNX models list
  // their weights. A reader must not count them: ModelWithIo(100, 100, 5) has 105 graph inputs but
  // 100 real ones.
  for (int i = 0; i < initializers; ++i) {
    const std::string name = "w" + std::to_string(i);
    SetInfo(g->add_input(), name, 1, {V(1)});
    // The initializer gets a name and no data, since the name is what links it to the graph input.
    g->add_initializer()->set_name(name);
  }
  for (int i = 0; i < outputs; ++i) SetInfo(g->add_output(), "out" + std::to_string(i), 1, {V(1)});
  return model;
}

// ---- Records ---------------------------------------------------------------------------------

TEST(ApiReaderRecords, DefaultsAndDeepCopies) {
  ModelTensorInfo empty;
  // Compares the whole 100-byte field, not just the text up to the first zero, so leftover bytes
  // after the terminator would be noticed.
  EXPECT_EQ(std::string(empty.tensor_name, sizeof(empty.tensor_name)), std::string(100, '\0'));
  EXPECT_EQ(empty.dims, nullptr);
  EXPECT_EQ(empty.num_dims, 0);
  EXPECT_EQ(empty.data_type, 0);

  ModelTensorInfo a;
  // The -1 in the middle shows that an unknown dimension is stored and copied like any other
  // number.
  const int64_t dims[] = {2, -1, 7};
  a.Assign("boxes", 5, dims, 3, tarvel2onnx::FP16);
  ModelTensorInfo b;
  b = a;
  // With a shared array, destroying both records would free it twice, and a change to one would
  // show in the other.
  EXPECT_NE(b.dims, a.dims);  // separate arrays
  EXPECT_STREQ(b.tensor_name, "boxes");
  EXPECT_EQ(DimsOf(b), (std::vector<int64_t>{2, -1, 7}));
  EXPECT_EQ(b.data_type, tarvel2onnx::FP16);
  // An assignment that freed its own array before copying would read freed memory here.
  b = b;  // self-assignment keeps the record
  EXPECT_EQ(DimsOf(b), (std::vector<int64_t>{2, -1, 7}));
  ModelTensorInfo c(a);
  EXPECT_NE(c.dims, a.dims);
  EXPECT_EQ(DimsOf(c), DimsOf(a));
  b = empty;  // releases b's array, takes the empty state
  EXPECT_EQ(b.dims, nullptr);
  EXPECT_EQ(b.num_dims, 0);
  EXPECT_STREQ(b.tensor_name, "");

  // These defaults are also what TarvelReader reports for a program without an NMS operator and
  // for a setting it cannot read as a constant.
  NMSParameters nms;
  EXPECT_EQ(nms.background_label, -1);
  EXPECT_EQ(nms.keep_top_k, 300);
  EXPECT_FLOAT_EQ(nms.nms_eta, 1.0f);
  EXPECT_FLOAT_EQ(nms.nms_threshold, 0.7f);
  EXPECT_FLOAT_EQ(nms.score_threshold, 0.01f);
  EXPECT_EQ(nms.nms_top_k, 10000);
  EXPECT_TRUE(nms.normalized);
  NMSParameters other;
  other.keep_top_k = 5;
  other.normalized = false;
  // Two members that differ from their defaults show that the values come from the source and not
  // from a fresh record.
  nms = std::move(other);
  EXPECT_EQ(nms.keep_top_k, 5);
  EXPECT_FALSE(nms.normalized);
}

TEST(ApiReaderRecords, NameLongerThanTheFieldIsRefused) {
  ModelTensorInfo info;
  // 99 characters and the terminating zero fill the 100-byte field exactly. The null dims are
  // accepted here because the count is 0.
  const std::string fits(99, 'a');
  info.Assign(fits.c_str(), fits.size(), nullptr, 0, 0);
  EXPECT_EQ(std::string(info.tensor_name), fits);
  const std::string too_long(100, 'b');
  // The message shows the first 60 characters of the name followed by "...", but gives its full
  // length of 100.
  ExpectReaderFails([&] { info.Assign(too_long.c_str(), too_long.size(), nullptr, 0, 0); },
                    "^\\[ERROR\\] The tensor name 'b{60}\\.\\.\\.' has 100 characters; "
                    "ModelTensorInfo holds names of at most 99 characters\\.\n$");
  EXPECT_EQ(std::string(info.tensor_name), fits);  // a refused name leaves the record as it was
}

// The helpers called on their own, outside a reader's constructor, throw like the constructors:
// std::runtime_error with the message, after its "[ERROR] ..." line; the process goes on.
TEST(ApiReaderRecords, HelpersCalledOnTheirOwnThrow) {
  ModelTensorInfo info;
  const int64_t dims[] = {1, 3};
  // A filled record comes first, so that a refused Assign which had already changed something
  // would be seen at the end of the test.
  info.Assign("x", 1, dims, 2, tarvel2onnx::FP32);
  const std::string long_name(120, 'n');
  // Each entry pairs a call with the pattern of its message. Most cases break a single argument of
  // an otherwise valid Assign; the last two pass type codes that the conversion functions do not
  // support.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { info.Assign(long_name.c_str(), long_name.size(), dims, 2, 0); },
       "The tensor name 'n{60}\\.\\.\\.' has 120 characters; ModelTensorInfo holds names of "
       "at most 99 characters\\."},
      {[&] { info.Assign("y", 1, dims, -1, 0); },
       "ModelTensorInfo cannot hold a negative number of dimensions\\."},
      {[&] { info.Assign("y", 1, nullptr, 4, 0); },
       "ModelTensorInfo got null dims for 4 dimensions\\."},
      {[&] { info.Assign(nullptr, 3, dims, 2, 0); },
       "ModelTensorInfo got a null name of 3 characters\\."},
      {[] { tarvel2onnx::OnnxElemTypeToApiDataType(9); },
       "Only support float/double/uint8/int32/int64/float16 in OnnxReader\\."},
      {[] { tarvel2onnx::FrameworkDtypeToApiDataType(999); },
       "Only support float/double/uint8/int32/int64 in TarvelReader\\."},
  };
  for (const auto& [call, message] : cases) {
    SCOPED_TRACE(message);
    // The anchors make the message the complete output, so an additional line would fail the case.
    ExpectReaderFails(call, "^\\[ERROR\\] " + message + "\n$");
  }
  // The refused assignments left the record as it was.
  EXPECT_STREQ(info.tensor_name, "x");
  EXPECT_EQ(DimsOf(info), (std::vector<int64_t>{1, 3}));
  // The two code tables differ: 10 is float16 in ONNX, while the framework's 3 is int64, a number
  // that ONNX uses for int8. A code must go to the function of its own format.
  EXPECT_EQ(tarvel2onnx::OnnxElemTypeToApiDataType(10), tarvel2onnx::FP16);
  EXPECT_EQ(tarvel2onnx::FrameworkDtypeToApiDataType(3), tarvel2onnx::INT64);
}

// ---- OnnxReader ------------------------------------------------------------------------------

TEST(ApiReaderOnnx, ReportsRealInputsAndOutputsWithTheirDims) {
  onnx::ModelProto model = NewModel();
  auto* g = model.mutable_graph();
  // Initializers stand before, between and after the real inputs and are declared in another order
  // below, so filtering by position or stopping at the first one would give a wrong list.
  SetInfo(g->add_input(), "w_first", 1, {V(3)});
  // One dimension of each sort: symbolic, 3, empty and 0 come out as -1, 3, -1, -1. Anything that
  // is not a positive number is reported as -1, as is the -4 of "ids".
  SetInfo(g->add_input(), "image", 1, {kSym, V(3), kEmpty, V(0)});
  SetInfo(g->add_input(), "w_middle", 7, {V(2)});
  SetInfo(g->add_input(), "ids", 7, {V(-4), V(5)});
  // Without a shape the record is reported with zero dimensions and null dims, not refused.
  SetInfo(g->add_input(), "scalar", 11, {}, false);
  SetInfo(g->add_input(), "w_last", 1, {});
  for (const char* w : {"w_last", "w_first", "w_middle"}) g->add_initializer()->set_name(w);
  // Pairs of ONNX element type and the expected API value, for example 11 (double) to 1 and 10
  // (float16) to 6. The API numbers its types differently, so the ONNX code cannot be passed
  // through.
  const std::vector<std::pair<int, int32_t>> types = {{1, 0}, {11, 1}, {2, 2}, {3, 3},
                                                      {6, 4}, {7, 5},  {10, 6}};
  for (size_t i = 0; i < types.size(); ++i) {
    // The second dimension is the position plus one, so outputs in the wrong order would be caught
    // by their dims as well as by their names.
    SetInfo(g->add_output(), "out" + std::to_string(i), types[i].first, {V(1), V(int64_t(i) + 1)});
  }

  OnnxReader reader = ReadOnnx(model);
  // Six graph inputs less three initializers; the survivors keep their order and move up to the
  // indices 0 to 2.
  ASSERT_EQ(reader.input_count, 3);
  EXPECT_STREQ(reader.input_infos[0].tensor_name, "image");
  EXPECT_EQ(DimsOf(reader.input_infos[0]), (std::vector<int64_t>{-1, 3, -1, -1}));
  EXPECT_EQ(reader.input_infos[0].data_type, tarvel2onnx::FP32);
  EXPECT_STREQ(reader.input_infos[1].tensor_name, "ids");
  EXPECT_EQ(DimsOf(reader.input_infos[1]), (std::vector<int64_t>{-1, 5}));
  EXPECT_EQ(reader.input_infos[1].data_type, tarvel2onnx::INT64);
  EXPECT_STREQ(reader.input_infos[2].tensor_name, "scalar");
  EXPECT_EQ(reader.input_infos[2].num_dims, 0);
  EXPECT_EQ(reader.input_infos[2].dims, nullptr);
  EXPECT_EQ(reader.input_infos[2].data_type, tarvel2onnx::FP64);
  EXPECT_EQ(reader.input_infos[3].dims, nullptr);  // beyond the count: default records
  EXPECT_STREQ(reader.input_infos[3].tensor_name, "");

  ASSERT_EQ(reader.output_count, static_cast<int32_t>(types.size()));
  for (size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(reader.output_infos[i].tensor_name, "out" + std::to_string(i));
    EXPECT_EQ(reader.output_infos[i].data_type, types[i].second) << i;
    EXPECT_EQ(DimsOf(reader.output_infos[i]), (std::vector<int64_t>{1, int64_t(i) + 1}));
  }

  // Copies own their arrays; destroying every copy releases each array once (ASan checks).
  OnnxReader copy(reader);
  // Starts with records of its own, so the assignment has to release arrays before it takes copies
  // of the others.
  OnnxReader assigned = ReadOnnx(ModelWithIo(1, 1));
  assigned = reader;
  OnnxReader moved = ReadOnnx(ModelWithIo(0, 0));
  moved = std::move(copy);
  EXPECT_EQ(copy.input_count, 3);  // the source of a move is left unchanged
  for (OnnxReader* r : {&copy, &assigned, &moved}) {
    EXPECT_EQ(r->input_count, 3);
    // Different pointers with equal contents mean a deep copy; for the moved reader too, as its
    // source keeps its records.
    EXPECT_NE(r->input_infos[0].dims, reader.input_infos[0].dims);
    EXPECT_EQ(DimsOf(r->input_infos[0]), DimsOf(reader.input_infos[0]));
    EXPECT_EQ(r->output_count, reader.output_count);
  }
}

// Bytes that are not an ONNX model (a framework program parses as one, with nothing in it) are
// refused like a bad program by TarvelReader.
TEST(ApiReaderOnnx, BytesThatAreNotAnOnnxModelEndTheConstructor) {
  ASSERT_FALSE(ReaderFixtures::Dir().empty()) << "the fixture builder failed";
  const std::string program = Program("io");
  // Each of the three models lacks one required part and is complete otherwise, so the message can
  // be traced to that part alone.
  onnx::ModelProto no_ir = ModelWithIo(1, 1);
  no_ir.clear_ir_version();
  onnx::ModelProto no_graph = ModelWithIo(1, 1);
  no_graph.clear_graph();
  onnx::ModelProto no_opset = ModelWithIo(1, 1);
  no_opset.clear_opset_import();
  // The byte count is left open because it depends on how the model or the fixture is serialised.
  const std::string not_a_model = "the buffer of [0-9]+ bytes does not hold an ONNX model";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xff\xff\xff\xff not a model", "the buffer of 16 bytes does not hold an ONNX model\\."},
      {program, not_a_model +
                    ": the model has no usable IR version \\(ir_version must be 2 or higher\\)\\."},
      {Serialize(no_ir), not_a_model +
                             ": the model has no usable IR version \\(ir_version must be 2 or "
                             "higher\\)\\."},
      {Serialize(no_graph), not_a_model + ": the model has no graph\\."},
      {Serialize(no_opset),
       not_a_model + ": the model imports no operator set \\(opset_import is empty\\)\\."},
  };
  for (const auto& [given, message] : cases) {
    SCOPED_TRACE(message);
    const std::string& bytes = given;  // a lambda cannot capture a structured binding
    // Empty bytes would take the "buffer is empty" path checked below and hide that a fixture
    // could not be read.
    ASSERT_FALSE(bytes.empty());
    ExpectReaderFails([&] { OnnxReader(bytes.data(), static_cast<int32_t>(bytes.size())); },
                      "^\\[ERROR\\] OnnxReader: " + message + "\n$");
  }
  // Size 0 means an empty buffer whether the pointer is null or valid, so both calls expect the
  // same message.
  ExpectReaderFails([] { OnnxReader(nullptr, 0); },
                    "^\\[ERROR\\] OnnxReader got no model: the buffer is empty\\.\n$");
  ExpectReaderFails([&] { OnnxReader(program.data(), 0); },
                    "^\\[ERROR\\] OnnxReader got no model: the buffer is empty\\.\n$");
  // The same model with all three is read.
  EXPECT_EQ(ReadOnnx(ModelWithIo(1, 1)).output_count, 1);
}

TEST(ApiReaderOnnx, CountLimitsAndBadInputsEndTheConstructor) {
  // The limit applies to what remains after filtering: 105 graph inputs with 5 initializers give
  // 100 and pass. The case with 101 and 3 further down fails on its 101 real inputs.
  EXPECT_EQ(ReadOnnx(ModelWithIo(100, 100, 5)).input_count, 100);
  EXPECT_EQ(ReadOnnx(ModelWithIo(100, 100)).output_count, 100);

  // 9 is bool in ONNX and 5, used below, is int16: both are valid ONNX types that the reader has
  // no API value for.
  onnx::ModelProto bool_input = ModelWithIo(1, 1);
  bool_input.mutable_graph()
      ->mutable_input(0)
      ->mutable_type()
      ->mutable_tensor_type()
      ->set_elem_type(9);
  onnx::ModelProto int16_output = ModelWithIo(1, 1);
  int16_output.mutable_graph()
      ->mutable_output(0)
      ->mutable_type()
      ->mutable_tensor_type()
      ->set_elem_type(5);
  onnx::ModelProto untyped = ModelWithIo(1, 1);
  // With its type cleared the input has the element type 0 (undefined) and is refused with the
  // message for unsupported types, not with one of its own.
  untyped.mutable_graph()->mutable_input(0)->clear_type();
  onnx::ModelProto long_name = ModelWithIo(1, 1);
  // One character more than a record can hold; the refusal inside Assign ends the reader's
  // constructor too.
  long_name.mutable_graph()->mutable_output(0)->set_name(std::string(100, 'o'));

  const std::string type_error =
      "\\[ERROR\\] Only support float/double/uint8/int32/int64/float16 in OnnxReader\\.\n";
  const std::vector<std::pair<onnx::ModelProto, std::string>> cases = {
      {ModelWithIo(1, 101),
       "\\[ERROR\\] The number of outputs is exceed 100, unexpected situation\\.\n"},
      {ModelWithIo(101, 1, 3),
       "\\[ERROR\\] The number of inputs is exceed 100, unexpected situation\\.\n"},
      {bool_input, type_error},
      {int16_output, type_error},
      {untyped, type_error},
      {long_name, "\\[ERROR\\] The tensor name 'o{60}\\.\\.\\.' has 100 characters"},
  };
  for (const auto& [model, message] : cases) {
    const std::string bytes = Serialize(model);
    ExpectReaderFails([&] { OnnxReader(bytes.data(), static_cast<int32_t>(bytes.size())); },
                      message);
  }
  // A negative size, or a null buffer with a positive size, is a contradiction in the arguments
  // and has its own message, unlike the empty buffer of size 0.
  ExpectReaderFails([] { OnnxReader("x", -1); },
                    "\\[ERROR\\] OnnxReader needs a model buffer and its size "
                    "\\(-1 bytes given\\)\\.\n");
  ExpectReaderFails([] { OnnxReader(nullptr, 4); },
                    "\\[ERROR\\] OnnxReader needs a model buffer and its size "
                    "\\(4 bytes given with a null buffer\\)\\.\n");
}

// ---- TarvelReader ----------------------------------------------------------------------------

TEST(ApiReaderTarvel, ReportsFeedsAndFetchesInColumnOrder) {
  ASSERT_FALSE(ReaderFixtures::Dir().empty()) << "the fixture builder failed";
  TarvelReader reader = ReadProgram("io");
  // Name, dims and type in the expected order. The empty dims of "i8" stand for an input without
  // dimensions, and the -1 entries are unknown sizes.
  const std::vector<std::tuple<std::string, std::vector<int64_t>, int32_t>> inputs = {
      {"image", {-1, 3, 224, 224}, tarvel2onnx::FP32},
      {"ids", {4}, tarvel2onnx::INT64},
      {"f64", {2}, tarvel2onnx::FP64},
      {"u8", {1, 1}, tarvel2onnx::UINT8},
      {"i8", {}, tarvel2onnx::INT8},
      {"i32", {-1}, tarvel2onnx::INT32}};
  ASSERT_EQ(reader.input_count, static_cast<int32_t>(inputs.size()));
  for (size_t i = 0; i < inputs.size(); ++i) {
    // The field is a char array; comparing it with a std::string compares the text, not the
    // addresses.
    EXPECT_EQ(reader.input_infos[i].tensor_name, std::get<0>(inputs[i]));
    EXPECT_EQ(DimsOf(reader.input_infos[i]), std::get<1>(inputs[i])) << i;
    EXPECT_EQ(reader.input_infos[i].data_type, std::get<2>(inputs[i])) << i;
  }
  ASSERT_EQ(reader.output_count, 2);
  EXPECT_STREQ(reader.output_infos[0].tensor_name, "act");
  // "ids" is also an input above: a tensor that is fed and fetched appears in both lists.
  EXPECT_STREQ(reader.output_infos[1].tensor_name, "ids");
  EXPECT_FALSE(reader.is_quantized);
  EXPECT_FALSE(reader.has_multiclass_nms);
  EXPECT_EQ(reader.nms_parameters.keep_top_k, 300);
  EXPECT_TRUE(reader.nms_parameters.normalized);

  TarvelReader copy(reader);
  // Starts from a program with NMS settings (keep_top_k 55), so the checks after the assignment
  // fail if the flag or the settings of the old reader stay behind.
  TarvelReader assigned = ReadProgram("nms_two");
  assigned = reader;
  EXPECT_FALSE(assigned.has_multiclass_nms);
  EXPECT_EQ(assigned.nms_parameters.keep_top_k, 300);
  EXPECT_EQ(assigned.input_count, 6);
  EXPECT_NE(assigned.input_infos[0].dims, reader.input_infos[0].dims);
  EXPECT_EQ(DimsOf(copy.input_infos[0]), (std::vector<int64_t>{-1, 3, 224, 224}));
}

TEST(ApiReaderTarvel, NmsSettingsAndQuantisation) {
  // Most of the expected settings differ from the defaults (background_label 2 and not -1,
  // nms_top_k 400 and not 10000), so a setting that was not read would show.
  TarvelReader two = ReadProgram("nms_two");
  EXPECT_TRUE(two.has_multiclass_nms);
  EXPECT_FALSE(two.is_quantized);
  EXPECT_EQ(two.nms_parameters.background_label, 2);
  EXPECT_EQ(two.nms_parameters.keep_top_k, 55);  // the 32-bit slot wins when both are set
  EXPECT_FLOAT_EQ(two.nms_parameters.nms_eta, 0.5f);
  EXPECT_FLOAT_EQ(two.nms_parameters.nms_threshold, 0.45f);
  EXPECT_FLOAT_EQ(two.nms_parameters.score_threshold, 0.25f);
  EXPECT_EQ(two.nms_parameters.nms_top_k, 400);
  EXPECT_FALSE(two.nms_parameters.normalized);
  ASSERT_EQ(two.output_count, 2);
  EXPECT_EQ(DimsOf(two.output_infos[0]), (std::vector<int64_t>{-1, 6}));  // the NMS output
  EXPECT_EQ(DimsOf(two.output_infos[1]), (std::vector<int64_t>{1}));

  TarvelReader variable = ReadProgram("nms_variable_attr");
  EXPECT_TRUE(variable.has_multiclass_nms);
  EXPECT_EQ(variable.nms_parameters.keep_top_k, 300);  // held in a variable: the default stays
  // The settings next to the unreadable one are still taken from the operator: 1000 in place of
  // the default 10000.
  EXPECT_EQ(variable.nms_parameters.nms_top_k, 1000);
  EXPECT_FLOAT_EQ(variable.nms_parameters.nms_threshold, 0.3f);

  // The two fixtures differ in where the quantised part stands; it counts in block 0 and is
  // ignored when block 1 alone has it.
  EXPECT_TRUE(ReadProgram("quantized_block0").is_quantized);
  EXPECT_FALSE(ReadProgram("quantized_block1_only").is_quantized);
}

TEST(ApiReaderTarvel, LimitsAndBadProgramsEndTheConstructor) {
  // The same limits as for OnnxReader: 100 inputs, 100 outputs and names of 99 characters still
  // pass, and one more of any of them is refused below.
  EXPECT_EQ(ReadProgram("inputs_100").input_count, 100);
  EXPECT_EQ(ReadProgram("outputs_100").output_count, 100);
  EXPECT_EQ(std::string(ReadProgram("name_99").input_infos[0].tensor_name), std::string(99, 'n'));

  // Fixture name and expected message. Float16 is refused here although OnnxReader accepts it, and
  // an NMS operator that lacks an attribute is an error, while one that holds it in a variable
  // keeps the default.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"inputs_101", "\\[ERROR\\] The number of inputs is exceed 100, unexpected situation\\.\n"},
      {"outputs_101", "\\[ERROR\\] The number of outputs is exceed 100, unexpected situation\\.\n"},
      {"name_100", "\\[ERROR\\] The tensor name 'o{60}\\.\\.\\.' has 100 characters"},
      {"fp16_input",
       "\\[ERROR\\] Only support float/double/uint8/int32/int64 in TarvelReader\\.\n"},
      {"nms_missing_attr", "\\[ERROR\\] Cannot found attribute nms_eta in op: multiclass_nms3\n"},
  };
  for (const auto& [name, message] : cases) {
    const std::string bytes = Program(name);
    // Without this check a missing fixture would be reported as a wrong message and not as a
    // missing file.
    ASSERT_FALSE(bytes.empty()) << name;
    SCOPED_TRACE(name);
    ExpectReaderFails([&] { TarvelReader(bytes.data(), static_cast<int32_t>(bytes.size())); },
                      message);
  }
  const std::string garbage = "\xff\xff\xff\xff not a program";
  ExpectReaderFails([&] { TarvelReader(garbage.data(), static_cast<int32_t>(garbage.size())); },
                    "\\[ERROR\\] Failed to parse TarvelTarvel model\\.\n");
  // Unlike OnnxReader, this reader has no message of its own for an empty buffer: it reports the
  // same parse failure as for the garbage above. A negative size is told apart from both.
  ExpectReaderFails([] { TarvelReader(nullptr, 0); },
                    "\\[ERROR\\] Failed to parse TarvelTarvel model\\.\n");
  ExpectReaderFails([] { TarvelReader("x", -3); },
                    "\\[ERROR\\] TarvelReader needs a model buffer and its size");
}

}  // namespace
