// libFuzzer target over framework-model reading: program parsing, the parameter buffer reader,
// the tables built at load and the queries on them.
//
// Input layout (seeds come from fuzz/make_seeds.py):
//   byte 0 even: bytes 1..4 = program length L (u32 little-endian, cut to what is there), then
//                L program bytes, then the parameter buffer; loaded with LoadFromMemory, and on
//                success every operator, slot, attribute and constant is queried.
//   byte 0 odd:  the rest is a parameter buffer for a fixed program with four persistable
//                variables (declared [-1, 3], [2], [] and [1], the shapes of the seed records),
//                read with ReadParameterBuffer (or, when bit 1 of byte 0 is set too, written to a
//                temporary file and read with ReadParameterFile); every weight is then decoded.
// Specified fatal errors throw the library's FatalError here (fuzz/support, which throws it
// outside any entry point too) and are not faults.

#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "parser/program_parser.h"

using tarvel2onnx::ProgramParser;
namespace proto = tarvel2onnx::framework::proto;

namespace {

template <typename F>
void Try(F&& f) {
  try {
    f();
  } catch (const tarvel2onnx::FatalError&) {
  }
}

void DecodeWeights(const ProgramParser& parser) {
  for (const auto& entry : parser._weights) {
    const auto& name = entry.first;
    const auto& weight = entry.second;
    Try([&] {
      std::vector<float> f;
      weight.get(&f);
    });
    Try([&] {
      std::vector<int64_t> i;
      parser.TryGetTensorValue(0, name, &i);
    });
  }
}

void QueryEverything(const ProgramParser& parser) {
  for (int32_t b = 0; b < parser.BlockCount(); ++b) {
    for (int32_t o = 0; o < parser.OpCount(b); ++o) {
      const auto& op = parser.GetOperator(b, o);
      for (const auto& slot : op.inputs()) {
        Try([&] {
          if (parser.InputExists(b, o, slot.parameter()))
            parser.GetOpInputs(b, o, slot.parameter());
        });
      }
      for (const auto& slot : op.outputs()) {
        Try([&] {
          if (parser.OutputExists(b, o, slot.parameter()))
            parser.GetOpOutputs(b, o, slot.parameter());
        });
        for (const auto& arg : slot.arguments()) {
          Try([&] { parser.IsConstantTensor(b, arg); });
          Try([&] {
            std::vector<float> values;
            parser.TryGetTensorValue(b, arg, &values);
          });
        }
      }
      for (const auto& attr : op.attrs()) {
        const std::string& n = attr.name();
        float f = 0;
        std::string s;
        bool v = false;
        int64_t i = 0;
        std::vector<float> fs;
        std::vector<double> ds;
        std::vector<int64_t> is;
        Try([&] { parser.GetAttrValue(op, n, &f); });
        Try([&] { parser.GetAttrValue(op, n, &s); });
        Try([&] { parser.GetAttrValue(op, n, &v); });
        Try([&] { parser.GetAttrValue(op, n, &i); });
        Try([&] { parser.GetAttrValue(op, n, &fs); });
        Try([&] { parser.GetAttrValue(op, n, &ds); });
        Try([&] { parser.GetAttrValue(op, n, &is); });
        Try([&] { parser.GetScalarListValue(op, n, &fs); });
        Try([&] { parser.GetScalarListValue(op, n, &ds); });
        Try([&] { parser.GetScalarListValue(op, n, &is); });
        Try([&] {
          if (parser.AttrIsVariable(b, o, n)) parser.GetAttrVarTensors(b, o, n);
        });
      }
    }
  }
}

std::shared_ptr<proto::ProgramDesc> FixedProgram() {
  auto program = std::make_shared<proto::ProgramDesc>();
  auto* block = program->add_blocks();
  block->set_idx(0);
  block->set_parent_idx(-1);
  const std::pair<const char*, std::vector<int64_t>> params[] = {
      {"a", {-1, 3}}, {"b", {2}}, {"c", {}}, {"d", {1}}};
  for (const auto& [name, dims] : params) {
    auto* var = block->add_vars();
    var->set_name(name);
    var->set_persistable(true);
    var->mutable_type()->set_type(proto::VarType::DENSE_TENSOR);
    auto* tensor = var->mutable_type()->mutable_lod_tensor()->mutable_tensor();
    tensor->set_data_type(proto::VarType::FP32);
    for (int64_t d : dims) tensor->add_dims(d);
  }
  return program;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool params_only = data[0] & 1;
  data += 1;
  size -= 1;
  ProgramParser parser;
  try {
    if (params_only) {
      static const auto program = FixedProgram();
      parser._program = program;
      bool ok;
      if (data[-1] & 2) {
        struct TempFile {
          std::string path = "/tmp/fuzz_program_params_" + std::to_string(getpid());
          ~TempFile() { unlink(path.c_str()); }
        };
        static const TempFile temp;
        const std::string& path = temp.path;
        {
          std::ofstream file(path, std::ios::binary | std::ios::trunc);
          file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        }
        ok = parser.ReadParameterFile(path);
      } else {
        ok = parser.ReadParameterBuffer(size ? data : nullptr, static_cast<int64_t>(size));
      }
      if (ok) DecodeWeights(parser);
      return 0;
    }
    if (size < 4) return 0;
    uint64_t len = uint64_t(data[0]) | uint64_t(data[1]) << 8 | uint64_t(data[2]) << 16 |
                   uint64_t(data[3]) << 24;
    data += 4;
    size -= 4;
    if (len > size) len = size;
    const uint8_t* params = data + len;
    const size_t params_size = size - len;
    if (parser.LoadFromMemory(data, static_cast<int64_t>(len), params_size ? params : nullptr,
                              static_cast<int64_t>(params_size))) {
      QueryEverything(parser);
      DecodeWeights(parser);
    }
  } catch (const tarvel2onnx::FatalError&) {
  }
  return 0;
}
