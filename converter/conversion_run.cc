// The conversion run: support scan, opset choice, block 0, finishing stages, serialisation.

#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/large_buffer.h"
#include "converter/model_converter.h"
#include "core/mapper.h"
#include "core/opset_limits.h"
#include "core/registry.h"
#include "common/logger.h"
#include "common/text.h"

namespace tarvel2onnx {

namespace {

// True when a node of the graph or of one of its sub-graphs belongs to the domain.
bool UsesDomain(const onnx::GraphProto& graph, const std::string& domain) {
  for (const auto& node : graph.node()) {
    if (node.domain() == domain) return true;
    for (const auto& attribute : node.attribute()) {
      if (attribute.has_g() && UsesDomain(attribute.g(), domain)) return true;
      for (const auto& g : attribute.graphs()) {
        if (UsesDomain(g, domain)) return true;
      }
    }
  }
  return false;
}

// Backend nodes of the custom domain (such as the TensorRT NMS plugin) need its import too.
void ImportCustomDomainIfUsed(onnx::ModelProto* model) {
  for (const auto& entry : model->opset_import()) {
    if (entry.domain() == "Tarvel") return;
  }
  if (!UsesDomain(model->graph(), "Tarvel")) return;
  auto* custom_domain = model->add_opset_import();
  custom_domain->set_domain("Tarvel");
  custom_domain->set_version(1);
}

// The parameters (persistable variables) that an operator of the program reads, as inputs or as
// attribute variables, and that no operator writes, in ascending order.
std::set<std::string> ParametersRead(const ProgramParser& parser) {
  namespace fw = framework::proto;
  std::set<std::string> persistable;
  std::set<std::string> read;
  std::set<std::string> written;
  if (!parser._program) return {};
  for (const auto& block : parser._program->blocks()) {
    for (const auto& var : block.vars()) {
      const auto t = var.type().type();
      if (!var.persistable() || t == fw::VarType::FEED_MINIBATCH || t == fw::VarType::FETCH_LIST ||
          t == fw::VarType::READER || t == fw::VarType::RAW) {
        continue;
      }
      persistable.insert(var.name());
    }
    for (const auto& op : block.ops()) {
      for (const auto& slot : op.inputs()) {
        read.insert(slot.arguments().begin(), slot.arguments().end());
      }
      for (const auto& attr : op.attrs()) {
        if (attr.has_var_name()) read.insert(attr.var_name());
        read.insert(attr.vars_name().begin(), attr.vars_name().end());
      }
      for (const auto& slot : op.outputs()) {
        written.insert(slot.arguments().begin(), slot.arguments().end());
      }
    }
  }
  std::set<std::string> parameters;
  for (const std::string& name : read) {
    if (persistable.count(name) && !written.count(name)) parameters.insert(name);
  }
  return parameters;
}

// Every parameter that the program reads needs its record: without it the model would read a
// tensor that nothing defines. Fatal, naming the first few, when the parameter file was not given
// or lacks records.
void CheckParametersPresent(const ProgramParser& parser) {
  std::vector<std::string> missing;
  for (const std::string& name : ParametersRead(parser)) {
    if (!parser._weights.count(name)) missing.push_back(name);
  }
  if (missing.empty()) return;
  constexpr size_t kNamed = 5;
  std::string names;
  for (size_t i = 0; i < missing.size() && i < kNamed; ++i) names += (i ? ", " : "") + missing[i];
  if (missing.size() > kNamed) {
    names += " and " + std::to_string(missing.size() - kNamed) + " more";
  }
  const bool one = missing.size() == 1;
  Fatal(std::string("The program reads the parameter") + (one ? " " : "s ") + names +
        ", but no parameter file holds " + (one ? "it" : "them") +
        ": give the model's parameter file, with a record for every parameter.");
}

// Ends the run for the operators that cannot be converted; the message names them, in the order
// of the "Oops, ..." line before it, so that the raised error alone tells the caller which.
[[noreturn]] void AbortForUnsupportedOperators(const std::set<std::string>& types) {
  Fatal("Due to the unsupported operators, the conversion is aborted: " + JoinText(types));
}

}  // namespace

std::string ModelConverter::Convert(const ProgramParser& parser, int32_t opset_version,
                                    bool auto_upgrade_opset, bool verbose_log,
                                    bool run_model_checker, bool allow_experimental_ops,
                                    bool optimize_graph, std::string deploy_backend,
                                    std::string* calibration_cache, std::string external_data_path,
                                    bool* external_data_written, bool export_as_fp16,
                                    std::vector<std::string> fp32_op_types) {
  std::string bytes;
  const BufferAllocator into_bytes = [&bytes](size_t size) {
    return ResizeWithHugePages(&bytes, size);
  };
  if (!ConvertInto(into_bytes, parser, opset_version, auto_upgrade_opset, verbose_log,
                   run_model_checker, allow_experimental_ops, optimize_graph,
                   std::move(deploy_backend), calibration_cache, std::move(external_data_path),
                   external_data_written, export_as_fp16, std::move(fp32_op_types))) {
    return std::string();
  }
  return bytes;
}

bool ModelConverter::ConvertInto(const BufferAllocator& allocate, const ProgramParser& parser,
                                 int32_t opset_version, bool auto_upgrade_opset, bool verbose_log,
                                 bool run_model_checker, bool allow_experimental_ops,
                                 bool optimize_graph, std::string deploy_backend,
                                 std::string* calibration_cache, std::string external_data_path,
                                 bool* external_data_written, bool export_as_fp16,
                                 std::vector<std::string> fp32_op_types) {
  _verbose_log = verbose_log;
  _deploy_backend = std::move(deploy_backend);
  _calibration_cache = calibration_cache;
  MapperRegistry::Instance()->ResetNameCounters();
  WarnOfUnknownBackend(parser);

  std::set<std::string> unsupported;
  if (!AllOperatorsSupported(_custom_op_types, parser, allow_experimental_ops, &unsupported)) {
    AbortForUnsupportedOperators(unsupported);
  }

  _opset_version = opset_version;
  // The minimum-opset scan reads _export_opset (informational lines); give it this run's request
  // rather than whatever the previous conversion left there.
  _export_opset = opset_version;
  ChooseOpsetVersion(parser, auto_upgrade_opset);
  _model.set_ir_version(IrVersionForOpset());

  CheckParametersPresent(parser);
  CheckFetchedValuesWrittenOutsideBranches(parser);
  // A quantised program's processor reads the parameter nodes' values while the blocks convert,
  // so only the other programs take the donated bytes afterwards.
  const bool move_bytes = _parameter_donor == &parser && !parser._is_quantized;
  NodeList parameters;
  parameters.reserve(parser._weights.size());
  for (const auto& entry : parser._weights) {
    if (move_bytes) {
      Weight shape_only;
      shape_only.dims = entry.second.dims;
      shape_only.data_type = entry.second.data_type;
      parameters.push_back(WeightToConstantNode(entry.first, shape_only));
    } else {
      parameters.push_back(WeightToConstantNode(entry.first, entry.second));
    }
  }

  ValueInfoList inputs;
  ValueInfoList outputs;
  MakeGraphInputsOutputs(parser, &inputs, &outputs);

  _used_tensor_names.clear();
  *_model.mutable_graph() = ConvertBlock(parser, 0, &parameters, &inputs, &outputs, false);
  if (move_bytes) MoveParameterBytes(_parameter_donor, _model.mutable_graph());
  ImportCustomDomainIfUsed(&_model);

  if (optimize_graph) _model = OptimizeModel(std::move(_model));
  if (export_as_fp16) ConvertToFp16(fp32_op_types);
  if (static_cast<int64_t>(_model.ByteSizeLong()) > _external_data_limit) {
    MoveWeightsToExternalData(_model.mutable_graph(),
                              external_data_path.empty() ? "external_data" : external_data_path,
                              external_data_written);
  }
  if (run_model_checker) CheckModel(_model, verbose_log);

  if (!SerializeReleasing(&_model, allocate)) {
    Logger(_verbose_log) << "Error happenedd while optimizing the exported ONNX model."
                         << std::endl;
    return false;
  }
  return true;
}

// Whether IsWhileConvertible would accept the "while" with the experimental switch, found without
// a line or a fatal end: its slots "X", "Condition" and "Out" name declared variables only (as
// ProgramParser::FindTensorMeta looks for them), and WhileRefusal finds nothing.
static bool WhileConvertsWithTheSwitch(const ProgramParser& parser, int32_t block_idx,
                                       int32_t op_idx) {
  const auto& op = parser.GetOperator(block_idx, op_idx);
  auto declared = [&](const std::string& name) {
    for (int32_t k = block_idx; k >= 0; --k) {
      if (parser._blocks_var_name2id[static_cast<size_t>(k)].count(name)) return true;
    }
    return false;
  };
  auto readable = [&](const auto& slots, const std::string& name) {
    for (const auto& slot : slots) {
      if (slot.parameter() != name) continue;
      if (slot.arguments_size() == 0) return false;
      for (const auto& argument : slot.arguments()) {
        if (!declared(argument)) return false;
      }
      return true;
    }
    return false;
  };
  return readable(op.inputs(), "X") && readable(op.inputs(), "Condition") &&
         readable(op.outputs(), "Out") &&
         ModelConverter::WhileRefusal(parser, block_idx, op_idx).empty();
}

// A quantised program refuses an unknown backend (ProcessQuantizedGraph); a float program is
// converted as for "onnxruntime" (an empty name means that), after this line.
void ModelConverter::WarnOfUnknownBackend(const ProgramParser& parser) {
  if (parser._is_quantized || _deploy_backend.empty()) return;
  for (const char* known : {"onnxruntime", "tensorrt", "rknn", "other"}) {
    if (_deploy_backend == known) return;
  }
  Logger() << "[WARNING] The deploy backend \"" << _deploy_backend
           << "\" is unknown, the accepted names are \"onnxruntime\", \"tensorrt\", \"rknn\" "
              "and \"other\"; the model is converted as for \"onnxruntime\"."
           << std::endl;
}

// Whether the mapper refuses its operator however the switch is set: its minimum-opset answer,
// asked with its lines silenced (the run that converts the operator prints them).
static bool RefusesAsConfigured(Mapper* mapper) {
  std::ostringstream silenced;
  std::streambuf* console = std::cout.rdbuf(silenced.rdbuf());
  struct Restore {
    std::streambuf* console;
    ~Restore() { std::cout.rdbuf(console); }
  } restore{console};
  return mapper->MinimumOpset(false) < 0;
}

bool ModelConverter::AllOperatorsSupported(const std::map<std::string, std::string>& custom_ops,
                                           const ProgramParser& parser,
                                           bool allow_experimental_ops,
                                           std::set<std::string>* unsupported_types) {
  std::set<std::string> unsupported;
  // Refused types that the experimental switch alone would let convert, and the types of which
  // some operator would stay refused with it.
  std::set<std::string> experimental;
  std::set<std::string> refused_anyway;
  MapperRegistry* registry = MapperRegistry::Instance();
  OnnxHelper scratch;
  for (int32_t block_idx = 0; block_idx < parser.BlockCount(); ++block_idx) {
    for (int32_t op_idx = 0; op_idx < parser.OpCount(block_idx); ++op_idx) {
      const std::string& type = parser.GetOperator(block_idx, op_idx).type();
      if (type == "feed" || type == "fetch" || type == "conditional_block") continue;
      // Listing a control-flow operator as custom does not lift its own checks: these two are
      // always converted by the control-flow export.
      if (type == "select_input") continue;
      if (type == "while") {
        if (!allow_experimental_ops) {
          unsupported.insert(type);
          (WhileConvertsWithTheSwitch(parser, block_idx, op_idx) ? experimental : refused_anyway)
              .insert(type);
        } else if (!IsWhileConvertible(parser, block_idx, op_idx)) {
          unsupported.insert(type);
        }
        continue;
      }
      if (custom_ops.count(type)) continue;
      if (!registry->Contains(type)) {
        unsupported.insert(type);
        refused_anyway.insert(type);
        continue;
      }
      if (!allow_experimental_ops) {
        std::unique_ptr<Mapper> mapper(
            registry->NewMapper(type, &parser, &scratch, block_idx, op_idx));
        if (mapper->GetExperimentalFlag()) {
          unsupported.insert(type);
          mapper->_target_backend = _deploy_backend;
          (RefusesAsConfigured(mapper.get()) ? refused_anyway : experimental).insert(type);
        }
      }
    }
  }
  if (unsupported_types != nullptr) *unsupported_types = unsupported;
  if (unsupported.empty()) return true;
  Logger logger;
  logger << "Oops, there are some operators not supported yet, including ";
  for (const std::string& type : unsupported) logger << type << ",";
  logger << std::endl;
  std::string switchable;
  for (const std::string& type : experimental) {
    if (refused_anyway.count(type)) continue;
    switchable += (switchable.empty() ? "" : ", ") + type;
  }
  if (!switchable.empty()) {
    logger << "These operators convert with the experimental switch: " << switchable
           << ". Set allow_experimental_ops (the 7th argument of export) to True." << std::endl;
  }
  return false;
}

std::string ModelConverter::WhileRefusal(const ProgramParser& parser, int32_t block_idx,
                                         int32_t op_idx) {
  std::vector<TensorMeta> x = parser.GetOpInputs(block_idx, op_idx, "X");
  std::vector<TensorMeta> out = parser.GetOpOutputs(block_idx, op_idx, "Out");
  std::vector<TensorMeta> cond = parser.GetOpInputs(block_idx, op_idx, "Condition");
  std::set<std::string> accepted;
  for (const TensorMeta& t : x) accepted.insert(t.tensor_name);
  if (!cond.empty()) accepted.insert(cond[0].tensor_name);
  for (const TensorMeta& t : out) {
    if (!accepted.count(t.tensor_name)) {
      return "Cannot find output:" + t.tensor_name +
             " in input tensors while converting operator 'while', Tarvel2ONNX doesn't support "
             "this situation now.";
    }
  }
  for (const TensorMeta& t : x) {
    if (t.is_array) return "DenseTensorArray is not supported.";
  }
  return std::string();
}

bool ModelConverter::IsWhileConvertible(const ProgramParser& parser, int32_t block_idx,
                                        int32_t op_idx) {
  const std::string refusal = WhileRefusal(parser, block_idx, op_idx);
  if (refusal.empty()) return true;
  Logger() << refusal << std::endl;
  return false;
}

int32_t ModelConverter::RequiredMinOpset(const ProgramParser& parser) {
  int32_t max_opset = kMinOpset;
  std::set<std::string> messages;
  std::set<std::string> refused;
  MapperRegistry* registry = MapperRegistry::Instance();
  OnnxHelper scratch;
  for (int32_t block_idx = 0; block_idx < parser.BlockCount(); ++block_idx) {
    for (int32_t op_idx = 0; op_idx < parser.OpCount(block_idx); ++op_idx) {
      const std::string& type = parser.GetOperator(block_idx, op_idx).type();
      int32_t required = kMinOpset;
      if (type == "select_input") {
        Logger() << "Detected there's control flow op('conditional_block/select_input') in your "
                    "model, this requires the minimal opset version of 11."
                 << std::endl;
        required = 11;
      } else if (type == "while") {
        Logger() << "Detected there's control flow 'while' op in your model, this requires the "
                    "minimal opset version of 13."
                 << std::endl;
        required = 13;
      } else if (_custom_op_types.count(type) || type == "feed" || type == "fetch" ||
                 type == "conditional_block") {
        continue;
      } else {
        std::unique_ptr<Mapper> mapper(
            registry->NewMapper(type, &parser, &scratch, block_idx, op_idx));
        // Some mappers refuse or raise their minimum only for one deploy backend.
        mapper->_target_backend = _deploy_backend;
        required = mapper->MinimumOpset(_verbose_log);
        // The mapper has printed why it cannot convert this operator.
        if (required < 0) refused.insert(type);
      }
      if (required > max_opset) {
        max_opset = required;
        if (required > _opset_version) {
          messages.insert("Due to the operator: " + type +
                          ", requires opset_version >= " + std::to_string(required) + ".");
        }
      }
    }
  }
  if (!refused.empty()) {
    Logger logger;
    logger << "Oops, there are some operators not supported yet, including ";
    for (const std::string& type : refused) logger << type << ",";
    logger << std::endl;
    AbortForUnsupportedOperators(refused);
  }
  for (const std::string& message : messages) Logger(_verbose_log) << message << std::endl;
  return max_opset;
}

void ModelConverter::ChooseOpsetVersion(const ProgramParser& parser, bool auto_upgrade_opset) {
  const int32_t required = RequiredMinOpset(parser);
  Logger verbose(_verbose_log);
  bool stop = false;
  if (required < kMinOpset || required > kMaxRequiredOpset) {
    verbose << "The Opset Version must be between " << kMinOpset << " and " << kMaxRequiredOpset
            << std::endl;
    stop = true;
  }
  if (auto_upgrade_opset) {
    if (_opset_version < required) {
      verbose << "Opset version will change to " << required << " from " << _opset_version
              << std::endl;
      _opset_version = required;
    }
  } else if (_opset_version < required) {
    verbose << "Please set the opset_version to " << required << " or set auto_upgrade_opset=true."
            << std::endl;
    stop = true;
  }
  if (stop) Fatal("Due to opset version, the model exporting is aborted.");

  _export_opset = _opset_version;
  auto* main_domain = _model.add_opset_import();
  main_domain->set_domain("");
  main_domain->set_version(_opset_version);
  verbose << "Use opset_version = " << _opset_version << " for ONNX export." << std::endl;
  if (!_custom_op_types.empty()) {
    auto* custom_domain = _model.add_opset_import();
    custom_domain->set_domain("Tarvel");
    custom_domain->set_version(1);
  }
}

int32_t ModelConverter::IrVersionForOpset() {
  const int32_t ir_version = IrVersionOfOpset(_opset_version);
  if (ir_version > 0) return ir_version;
  // The range the mappers convert at (the IR version table reaches further, but no mapper body
  // serves an opset above kMaxDispatchOpset).
  Logger(_verbose_log) << "The Opset Version must be between " << kMinOpset << " and "
                       << kMaxDispatchOpset << "." << std::endl;
  Fatal("Due to opset version, the model exporting is aborted.");
}

}  // namespace tarvel2onnx
