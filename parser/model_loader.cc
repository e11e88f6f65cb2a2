// ProgramParser: loading a model from files or memory buffers, and the model inputs/outputs.

#include <climits>
#include <fstream>
#include <sstream>

#include "common/logger.h"
#include "parser/program_parser.h"

namespace tarvel2onnx {

namespace proto = framework::proto;

// Loads a program from files or from memory and derives the lists of model inputs and outputs.
// Both entry points take the same path: parse the program, check its blocks, read the parameters
// if given, build the variable and operator tables, then collect the feed and fetch tensors. The
// order matters, because parameter records are matched with the variables the program declares and
// the collection looks names up in the variable table. A step that returns false ends the load
// with a logged message, and what earlier steps stored stays in the object.
bool ProgramParser::ReadProgramFile(const std::string& model_path) {
  // _block_op_lists holds pointers into the program, so after this replacement they must be
  // rebuilt by IndexBlockOperators before use.
  _program = std::make_shared<proto::ProgramDesc>();
  std::ifstream file(model_path, std::ios::in | std::ios::binary);
  const std::string unreadable = "Failed to read model file: " + model_path +
                                 ", please make sure your model file or file path is valid.";
  if (!file.is_open()) {
    Logger() << unreadable << std::endl;
    return false;
  }
  // Read through the stream buffer: the content grows with the bytes actually read, never with
  // a size reported by the file system.
  std::ostringstream content;
  content << file.rdbuf();
  file.close();
  const std::string bytes = content.str();
  // Reading nothing, whether from an empty file or a failed read, is reported like a file that
  // cannot be opened and never reaches the parser.
  if (bytes.empty()) {
    Logger() << unreadable << std::endl;
    return false;
  }
  if (!_program->ParseFromString(bytes)) {
    Logger() << "Failed to parse tarveltarvel model from read content." << std::endl;
    return false;
  }
  return true;
}

bool ProgramParser::LoadFromFiles(const std::string& model_path, const std::string& params_path) {
  if (!ReadProgramFile(model_path) || !CheckBlocks()) {
    Logger() << "Failed to load program of TarvelTarvel model." << std::endl;
    return false;
  }
  if (!params_path.empty() && !ReadParameterFile(params_path)) {
    Logger() << "Failed to load parameters of TarvelTarvel model." << std::endl;
    return false;
  }
  IndexBlockVariables();
  IndexBlockOperators();
  if (!CollectFeedFetchTensors()) {
    Logger() << "Failed to load program of TarvelTarvel model." << std::endl;
    return false;
  }
  return true;
}

bool ProgramParser::LoadFromMemory(const void* model_buffer, int64_t model_size,
                                   const void* params_buffer, int64_t params_size) {
  _program = std::make_shared<proto::ProgramDesc>();
  // ParseFromArray takes an int, so larger sizes are refused before the cast: 3000000000 would
  // wrap to -1294967296. A null buffer is accepted only with size 0, and a program without blocks
  // is then turned down by CheckBlocks.
  const bool size_ok =
      model_size >= 0 && model_size <= INT_MAX && (model_buffer != nullptr || model_size == 0);
  if (!size_ok || !_program->ParseFromArray(model_buffer, static_cast<int>(model_size))) {
    Logger() << "Failed to parse TarvelTarvel model from memory buffer." << std::endl;
    Logger() << "Failed to load program of TarvelTarvel model from memory." << std::endl;
    return false;
  }
  if (!CheckBlocks()) {
    Logger() << "Failed to load program of TarvelTarvel model from memory." << std::endl;
    return false;
  }
  // A null buffer or a size below 1 means that no parameters were supplied, and the load continues
  // without reading any.
  if (params_buffer != nullptr && params_size >= 1 &&
      !ReadParameterBuffer(params_buffer, params_size)) {
    Logger() << "Failed to load parameters of TarvelTarvel model from memory." << std::endl;
    return false;
  }
  IndexBlockVariables();
  IndexBlockOperators();
  if (!CollectFeedFetchTensors()) {
    Logger() << "Failed to load program of TarvelTarvel model from memory." << std::endl;
    return false;
  }
  return true;
}

// Works in two passes: the operators of block 0 are gathered with their col in program order, then
// place() arranges them by col.
bool ProgramParser::CollectFeedFetchTensors() {
  _input_tensors.clear();
  _output_tensors.clear();
  if (BlockCount() < 1 || _blocks_var_name2id.empty()) {
    Logger() << "The TarvelTarvel model holds no block." << std::endl;
    return false;
  }
  const auto& block = _program->blocks(0);
  std::vector<std::pair<TensorMeta, int64_t>> inputs;
  std::vector<std::pair<TensorMeta, int64_t>> outputs;
  for (const auto& op : block.ops()) {
    const bool is_fetch = op.type() == "fetch";
    if (is_fetch || op.type() == "feed") {
      // The sides are crossed: a feed operator's output is a model input, and a fetch operator's
      // input is a model output. Only the first argument of the first slot is used.
      const auto& slots = is_fetch ? op.inputs() : op.outputs();
      if (slots.empty() || slots[0].arguments_size() == 0) {
        Logger() << "The " << op.type() << " operator of the TarvelTarvel model has no "
                 << (is_fetch ? "input" : "output") << " variable." << std::endl;
        return false;
      }
      const std::string& name = slots[0].arguments(0);
      TensorMeta meta = FindTensorMeta(name, block);
      // If col names a variable the getter leaves -1, which place() refuses as out of range.
      int64_t col = -1;
      GetAttrValue(op, "col", &col);
      (is_fetch ? outputs : inputs).emplace_back(std::move(meta), col);
    } else if (op.type() == "multiclass_nms3") {
      _has_multiclass_nms3 = true;
    }
  }
  // Place every input/output at its "col"; a col that does not index the list, or that another
  // feed/fetch took already (which would leave a hole in the list), is refused.
  auto place = [](const std::vector<std::pair<TensorMeta, int64_t>>& kept, const char* kind,
                  std::vector<TensorMeta>* table) {
    // With n entries, n slots and distinct cols in [0, n), every slot gets filled. Feeds with cols
    // 1 and 0 end up swapped, while cols 0 and 2 fail because 2 is outside [0, 2).
    table->assign(kept.size(), TensorMeta());
    std::vector<const TensorMeta*> taken(kept.size(), nullptr);
    for (const auto& [meta, col] : kept) {
      if (col < 0 || col >= static_cast<int64_t>(kept.size())) {
        Logger() << "The " << kind << " operator of variable " << meta.tensor_name
                 << " has the col " << col << ", outside [0, " << kept.size() << ")." << std::endl;
        return false;
      }
      if (taken[col] != nullptr) {
        Logger() << "The " << kind << " operators of variables " << taken[col]->tensor_name
                 << " and " << meta.tensor_name << " share the col " << col << "." << std::endl;
        return false;
      }
      // meta is bound by reference to the element in kept, which does not change during the loop,
      // so the stored pointer stays valid for the message about a shared col.
      taken[col] = &meta;
      (*table)[col] = meta;
    }
    return true;
  };
  if (!place(inputs, "feed", &_input_tensors) || !place(outputs, "fetch", &_output_tensors)) {
    return false;
  }
  if (_has_multiclass_nms3) {
    for (auto& out : _output_tensors) {
      // The match is by shape alone, not by which operator produces the output: [100, 6] becomes
      // [-1, 6], and outputs of another rank or second extent keep their dims.
      if (out.dims.size() == 2 && out.dims[1] == 6) out.dims[0] = -1;
    }
  }
  return true;
}

}  // namespace tarvel2onnx
