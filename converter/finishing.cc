// Finishing stages of a conversion (optimisation, float16, external data, checker) and the
// serialisation of the result.

#include <onnx/checker.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/large_buffer.h"
#include "converter/model_converter.h"
#include "common/logger.h"
#include "optimizer/pass_registry.h"
#include "postprocess/float16/converter.h"
#include "postprocess/graph/pass_list.h"

namespace tarvel2onnx {

onnx::ModelProto ModelConverter::OptimizeModel(const onnx::ModelProto& model) {
  RegisterConverterOwnPasses();
  return onnx::optimization::Optimize(model, MakeConverterPassList());
}

onnx::ModelProto ModelConverter::OptimizeModel(onnx::ModelProto&& model) {
  RegisterConverterOwnPasses();
  return onnx::optimization::Optimize(std::move(model), MakeConverterPassList());
}

void ModelConverter::ConvertToFp16(const std::vector<std::string>& fp32_op_types) {
  Logger(_verbose_log) << "Convert FP32 ONNX model to FP16." << std::endl;
  Fp16Converter converter(1e-7f, 10000.0f, {});
  converter.AddCustomOpTypes(_custom_op_types);
  converter._blocked_op_types.insert(converter._blocked_op_types.end(), fp32_op_types.begin(),
                                     fp32_op_types.end());
  // The quantisation pairs of a quantised program take FLOAT scales, and below opset 19 FLOAT
  // data too: they stay FLOAT behind Casts like the other kept types.
  converter._blocked_op_types.push_back("QuantizeLinear");
  converter._blocked_op_types.push_back("DequantizeLinear");
  converter.Convert(&_model);
}

void ModelConverter::MoveWeightsToExternalData(onnx::GraphProto* graph, const std::string& path,
                                               bool* external_data_written) {
  Logger() << "The exported ONNX model is bigger than 2G, external data will save to file: " << path
           << std::endl;
  // The model names the file by its file name only, so it loads from beside the saved model
  // whichever separator the path uses.
  const size_t slash = path.find_last_of("\\/");
  const std::string location = slash == std::string::npos ? path : path.substr(slash + 1);
  if (external_data_written != nullptr) *external_data_written = true;

  std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!file.is_open()) Fatal("Failed to open: " + path + " file to save external data");
  // A write that fails ends the conversion; the part written so far is removed first.
  auto write_failed = [&]() {
    file.close();
    std::error_code ignored;
    if (std::filesystem::is_regular_file(path, ignored)) std::filesystem::remove(path, ignored);
    Fatal("Failed to write external data to: " + path);
  };

  uint64_t offset = 0;
  for (onnx::NodeProto& node : *graph->mutable_node()) {
    if (node.op_type() != "Constant") continue;
    for (onnx::AttributeProto& attr : *node.mutable_attribute()) {
      if (attr.name() != "value") continue;
      onnx::TensorProto* tensor = attr.mutable_t();
      const std::string& raw = tensor->raw_data();
      if (raw.size() <= 128) continue;
      tensor->set_data_location(onnx::TensorProto::EXTERNAL);
      auto* entry = tensor->add_external_data();
      entry->set_key("location");
      entry->set_value(location);
      entry = tensor->add_external_data();
      entry->set_key("offset");
      entry->set_value(std::to_string(offset));
      // In slices, each slice's pages given back once written: the data file's pages can then
      // be the tensor's own instead of fresh ones.
      constexpr size_t kSlice = size_t{64} << 20;
      for (size_t done = 0; done < raw.size(); done += kSlice) {
        const size_t n = std::min(kSlice, raw.size() - done);
        file.write(raw.data() + done, static_cast<std::streamsize>(n));
        if (!file) write_failed();
        file.flush();
        ReleasePages(&(*tensor->mutable_raw_data())[done], n);
      }
      offset += raw.size();
      entry = tensor->add_external_data();
      entry->set_key("length");
      entry->set_value(std::to_string(raw.size()));
      std::string().swap(*tensor->mutable_raw_data());
      tensor->clear_raw_data();
    }
  }
  file.close();
  if (file.fail()) write_failed();
  std::error_code ec;
  const std::filesystem::path written = std::filesystem::absolute(path, ec);
  Logger() << "External data (" << offset
           << " bytes) written to: " << (ec ? path : written.string())
           << "; keep it beside the ONNX model file, which "
           << "refers to it as \"" << location << "\"." << std::endl;
}

// The checker's verdict never fails the export (this ONNX library cannot judge opset 18/19
// models), but a rejection is always shown.
void ModelConverter::CheckModel(const onnx::ModelProto& model, const bool& verbose) {
  try {
    onnx::checker::check_model(model);
  } catch (const std::exception& e) {
    Logger() << "The exported ONNX model is invalid." << std::endl;
    Logger() << "Model checker error log: " << e.what() << std::endl;
  }
  Logger(verbose) << "TarvelTarvel model is exported as ONNX format now." << std::endl;
}

namespace {

uint8_t* WriteVarint(uint64_t value, uint8_t* out) {
  while (value >= 0x80) {
    *out++ = static_cast<uint8_t>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<uint8_t>(value);
  return out;
}

size_t VarintSize(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

// Protobuf writes known fields in field-number order, so a ModelProto is
//   [fields 1..6] [field 7: graph] [fields 8.. and unknown fields]
// and its graph is [field 1: every node] [the other graph fields]. Writing those pieces one by one
// lets every node be freed as soon as its bytes are out.
bool ModelConverter::SerializeReleasing(onnx::ModelProto* model, const BufferAllocator& allocate) {
  constexpr uint64_t kMaxBytes = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (!model->has_graph() || !model->unknown_fields().empty()) {
    const size_t size = model->ByteSizeLong();
    if (size > kMaxBytes) return false;
    char* out = allocate(size);
    if (out == nullptr) return false;
    model->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out));
    return true;
  }
  onnx::GraphProto* graph = model->mutable_graph();

  std::vector<std::unique_ptr<onnx::NodeProto>> nodes(static_cast<size_t>(graph->node_size()));
  for (size_t i = nodes.size(); i-- > 0;) nodes[i].reset(graph->mutable_node()->ReleaseLast());

  std::string graph_rest;
  if (!graph->SerializeToString(&graph_rest)) return false;
  uint64_t graph_size = graph_rest.size();
  std::vector<size_t> node_sizes(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    node_sizes[i] = nodes[i]->ByteSizeLong();
    graph_size += 1 + VarintSize(node_sizes[i]) + node_sizes[i];
  }

  // Split the model's own fields around the graph.
  onnx::ModelProto tail;
  tail.mutable_opset_import()->Swap(model->mutable_opset_import());
  tail.mutable_metadata_props()->Swap(model->mutable_metadata_props());
  tail.mutable_training_info()->Swap(model->mutable_training_info());
  tail.mutable_functions()->Swap(model->mutable_functions());
  onnx::GraphProto emptied;
  emptied.Swap(graph);
  model->clear_graph();
  std::string head;
  std::string tail_bytes;
  const bool pieces_ok = model->SerializeToString(&head) && tail.SerializeToString(&tail_bytes);
  // Give the model back its fields (the graph without its nodes).
  model->mutable_graph()->Swap(&emptied);
  model->mutable_opset_import()->Swap(tail.mutable_opset_import());
  model->mutable_metadata_props()->Swap(tail.mutable_metadata_props());
  model->mutable_training_info()->Swap(tail.mutable_training_info());
  model->mutable_functions()->Swap(tail.mutable_functions());
  if (!pieces_ok) return false;

  const uint64_t total = head.size() + 1 + VarintSize(graph_size) + graph_size + tail_bytes.size();
  if (total > kMaxBytes) return false;
  char* const begin = allocate(static_cast<size_t>(total));
  if (begin == nullptr) return false;
  uint8_t* out = reinterpret_cast<uint8_t*>(begin);
  auto append = [&out](const std::string& bytes) {
    std::memcpy(out, bytes.data(), bytes.size());
    out += bytes.size();
  };
  append(head);
  *out++ = static_cast<uint8_t>((7 << 3) | 2);
  out = WriteVarint(graph_size, out);
  for (size_t i = 0; i < nodes.size(); ++i) {
    *out++ = static_cast<uint8_t>((1 << 3) | 2);
    out = WriteVarint(node_sizes[i], out);
    out = nodes[i]->SerializeWithCachedSizesToArray(out);
    nodes[i].reset();
  }
  append(graph_rest);
  append(tail_bytes);
  return true;
}

bool ModelConverter::SerializeReleasing(onnx::ModelProto* model, std::string* out) {
  out->clear();
  return SerializeReleasing(model, [out](size_t size) { return ResizeWithHugePages(out, size); });
}

}  // namespace tarvel2onnx
