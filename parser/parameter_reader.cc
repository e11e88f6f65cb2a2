// ProgramParser: the parameter file (one record per persistable variable, sorted by name).
//
// Record layout (little-endian): u32 version, u64 lod_level count (must be 0), u32 tensor version,
// i32 D, D bytes of a serialised VarType.TensorDesc, then numel * element-size data bytes.
// Every size read from the data is checked in 64-bit arithmetic against what is left before
// anything is allocated or copied.
//
// The records carry no names, only dims: before a record's data is read, its dims are compared
// with the dims the program declares for the parameter it is matched with. A record that does
// not fit is fatal (the file belongs to another program, or lacks a record before this one), so
// that a conversion never carries weights of a shape the program does not compute with.

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>

#include "common/large_buffer.h"
#include "common/logger.h"
#include "common/text.h"
#include "parser/program_parser.h"

namespace tarvel2onnx {

namespace proto = framework::proto;

namespace {

constexpr int64_t kRecordHeaderSize = 20;

// The line before the reader's failure line when the records outnumber the parameters.
void ExtraRecordLine(size_t parameters) {
  Logger() << "The parameter file holds more records than the program's " << parameters
           << " parameters: it may belong to another program." << std::endl;
}
const char kFileFailure[] =
    "Unexcepted situation happend while reading parameters of TarvelTarvel model.";
const char kBufferFailure[] =
    "Unexcepted situation happend, while reading the parameters of TarvelTarvel model.";

uint64_t ReadU64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

int32_t ReadI32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(p[i]) << (8 * i);
  return static_cast<int32_t>(v);
}

// Validates a record's description size against the bytes left after the header.
bool CheckDescSize(int64_t record, int32_t desc_size, int64_t available) {
  if (desc_size < 0) {
    Logger() << "Parameter record " << record << " has a negative description size " << desc_size
             << "." << std::endl;
    return false;
  }
  if (desc_size > available) {
    Logger() << "Parameter record " << record << " has a description of " << desc_size
             << " bytes, past the end of the parameter data." << std::endl;
    return false;
  }
  return true;
}

// Parses the description and fills the weight's type and dims; *data_size receives the byte size
// of the element data, which must fit in `available`.
bool DescribeWeight(int64_t record, const void* desc_bytes, int32_t desc_size, int64_t available,
                    Weight* weight, int64_t* data_size) {
  proto::VarType::TensorDesc desc;
  if (!desc.ParseFromArray(desc_bytes, desc_size)) {
    Logger() << "Parameter record " << record << " has a tensor description that cannot be parsed."
             << std::endl;
    return false;
  }
  weight->data_type = desc.data_type();
  weight->dims.clear();
  int64_t numel = 1;
  for (int64_t dim : desc.dims()) {
    if (dim < 0 || dim > std::numeric_limits<int32_t>::max()) {
      Logger() << "Parameter record " << record << " has a dimension out of range: " << dim << "."
               << std::endl;
      return false;
    }
    weight->dims.push_back(static_cast<int32_t>(dim));
    if (__builtin_mul_overflow(numel, dim, &numel)) {
      Logger() << "Parameter record " << record << " has an element count that overflows."
               << std::endl;
      return false;
    }
  }
  int64_t bytes = 0;
  if (__builtin_mul_overflow(numel, static_cast<int64_t>(GetDtypeByteSize(weight->data_type)),
                             &bytes) ||
      bytes > available) {
    Logger() << "Parameter record " << record
             << " needs more data bytes than the parameter data holds." << std::endl;
    return false;
  }
  *data_size = bytes;
  return true;
}

// Appends the next size bytes of the file to the empty *bytes, through a small reused buffer: the
// bytes' fresh memory is written once (a resize would zero it first), the buffer stays in cache.
bool ReadInto(std::ifstream* file, int64_t size, std::vector<char>* chunk, std::string* bytes) {
  ReserveWithHugePages(bytes, static_cast<size_t>(size));
  if (chunk->empty()) chunk->resize(size_t{1} << 20);
  for (int64_t left = size; left > 0;) {
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(chunk->size()));
    if (!file->read(chunk->data(), n)) return false;
    bytes->append(chunk->data(), static_cast<size_t>(n));
    left -= n;
  }
  return true;
}

// Sorted, distinct names: record k belongs to the k-th distinct name.
bool DistinctParameterNames(const ProgramParser& parser, std::vector<std::string>* names) {
  if (!parser.CollectParameterNames(names)) return false;
  names->erase(std::unique(names->begin(), names->end()), names->end());
  return true;
}

using DeclaredDims = google::protobuf::RepeatedField<int64_t>;

// The dims that the persistable dense-tensor declarations of each name give (one entry per
// declaring block). A parameter declared only as another kind of variable, or without a tensor
// description, has no entry: there is nothing to check its record against.
std::map<std::string, std::vector<const DeclaredDims*>> DeclaredParameterDims(
    const proto::ProgramDesc* program) {
  std::map<std::string, std::vector<const DeclaredDims*>> declared;
  if (program == nullptr) return declared;
  for (const auto& block : program->blocks()) {
    for (const auto& var : block.vars()) {
      if (!var.persistable() || var.type().type() != proto::VarType::DENSE_TENSOR ||
          !var.type().has_lod_tensor()) {
        continue;
      }
      declared[var.name()].push_back(&var.type().lod_tensor().tensor().dims());
    }
  }
  return declared;
}

// A declared -1 matches any extent. [1] (or [-1]) and the 0-d shape stand for each other: older
// writers give scalars the shape [1].
bool RecordFits(const DeclaredDims& declared, const std::vector<int32_t>& record) {
  const size_t rank = static_cast<size_t>(declared.size());
  if (rank == record.size()) {
    for (size_t i = 0; i < rank; ++i) {
      const int64_t d = declared[static_cast<int>(i)];
      if (d != -1 && d != record[i]) return false;
    }
    return true;
  }
  if (rank == 0) return record.size() == 1 && record[0] == 1;
  if (record.empty()) return rank == 1 && (declared[0] == 1 || declared[0] == -1);
  return false;
}

// Fatal when the record's dims contradict a declaration of the parameter it is matched with.
void CheckRecordShape(const std::map<std::string, std::vector<const DeclaredDims*>>& declared,
                      int64_t record, const std::string& name, const Weight& weight) {
  auto it = declared.find(name);
  if (it == declared.end()) return;
  for (const DeclaredDims* dims : it->second) {
    if (RecordFits(*dims, weight.dims)) continue;
    Fatal("Parameter " + name + " is declared with shape " + DimsText(*dims) +
          ", but its record (number " + std::to_string(record) +
          " in the parameter file) has shape " + DimsText(weight.dims) +
          ": the parameter file may belong to another program, or miss a record (records are "
          "matched to the parameters by position in sorted-name order).");
  }
}

}  // namespace

bool ProgramParser::CollectParameterNames(std::vector<std::string>* names) const {
  names->clear();
  if (!_program) return true;  // nothing loaded: no parameters
  for (const auto& block : _program->blocks()) {
    for (const auto& var : block.vars()) {
      const auto t = var.type().type();
      if (t == proto::VarType::SELECTED_ROWS) {
        Logger() << "VarType of SELECTED_ROWS is not supported by Tarvel2ONNX." << std::endl;
        return false;
      }
      if (t == proto::VarType::FEED_MINIBATCH || t == proto::VarType::FETCH_LIST ||
          t == proto::VarType::READER || t == proto::VarType::RAW || !var.persistable()) {
        continue;
      }
      names->push_back(var.name());
    }
  }
  std::sort(names->begin(), names->end());
  return true;
}

bool ProgramParser::ReadParameterFile(const std::string& params_path) {
  _weights.clear();
  std::ifstream file(params_path, std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    Logger() << "Cannot open file " << params_path << " to read." << std::endl;
    return false;
  }
  file.seekg(0, std::ios::end);
  const int64_t size = static_cast<int64_t>(file.tellg());
  file.seekg(0, std::ios::beg);
  std::vector<std::string> names;
  if (!DistinctParameterNames(*this, &names)) return false;
  const auto declared = DeclaredParameterDims(_program.get());
  if (size < 0 || !file) {
    Logger() << "Cannot read the size of " << params_path << "." << std::endl;
    Logger() << kFileFailure << std::endl;
    return false;
  }
  int64_t consumed = 0;
  std::vector<char> chunk;
  for (int64_t record = 0; consumed < size; ++record) {
    const int64_t left = size - consumed;
    unsigned char header[kRecordHeaderSize];
    if (left < kRecordHeaderSize ||
        !file.read(reinterpret_cast<char*>(header), kRecordHeaderSize)) {
      Logger() << "Parameter record " << record << " ends inside its header." << std::endl;
      Logger() << kFileFailure << std::endl;
      return false;
    }
    if (ReadU64(header + 4) != 0) Fatal("Tarvel2ONNX: Only support weight with lod_level = 0.");
    const int32_t desc_size = ReadI32(header + 16);
    if (!CheckDescSize(record, desc_size, left - kRecordHeaderSize)) {
      Logger() << kFileFailure << std::endl;
      return false;
    }
    std::vector<char> desc(static_cast<size_t>(desc_size));
    Weight weight;
    int64_t data_size = 0;
    if (!file.read(desc.data(), desc_size) ||
        !DescribeWeight(record, desc.data(), desc_size, left - kRecordHeaderSize - desc_size,
                        &weight, &data_size)) {
      Logger() << kFileFailure << std::endl;
      return false;
    }
    if (_weights.size() < names.size()) {
      CheckRecordShape(declared, record, names[_weights.size()], weight);
    }
    if (!ReadInto(&file, data_size, &chunk, &weight.raw_bytes)) {
      Logger() << "Parameter record " << record << " ends inside its data." << std::endl;
      Logger() << kFileFailure << std::endl;
      return false;
    }
    consumed += kRecordHeaderSize + desc_size + data_size;
    const size_t n = _weights.size();
    if (n >= names.size()) {
      ExtraRecordLine(names.size());
      Logger() << kFileFailure << std::endl;
      return false;
    }
    _weights[names[n]] = std::move(weight);
  }
  return true;
}

bool ProgramParser::ReadParameterBuffer(const void* buffer, int64_t size) {
  _weights.clear();
  std::vector<std::string> names;
  if (!DistinctParameterNames(*this, &names)) return false;
  const auto declared = DeclaredParameterDims(_program.get());
  int64_t remaining = size;
  if (remaining < 1) return true;
  if (buffer == nullptr) {
    Logger() << "The parameter buffer is null." << std::endl;
    Logger() << kBufferFailure << std::endl;
    return false;
  }
  const auto* p = static_cast<const unsigned char*>(buffer);
  for (int64_t record = 0;; ++record) {
    const size_t n = _weights.size();
    if (n >= names.size()) {
      ExtraRecordLine(names.size());
      Logger() << kBufferFailure << std::endl;
      return false;
    }
    if (remaining < kRecordHeaderSize) {
      Logger() << "Parameter record " << record << " ends inside its header." << std::endl;
      Logger() << kBufferFailure << std::endl;
      return false;
    }
    if (ReadU64(p + 4) != 0) {
      Logger() << "Only supports weight with lod_level = 0." << std::endl;
      return false;
    }
    const int32_t desc_size = ReadI32(p + 16);
    Weight weight;
    int64_t data_size = 0;
    if (!CheckDescSize(record, desc_size, remaining - kRecordHeaderSize) ||
        !DescribeWeight(record, p + kRecordHeaderSize, desc_size,
                        remaining - kRecordHeaderSize - desc_size, &weight, &data_size)) {
      Logger() << kBufferFailure << std::endl;
      return false;
    }
    CheckRecordShape(declared, record, names[n], weight);
    const unsigned char* data = p + kRecordHeaderSize + desc_size;
    ReserveWithHugePages(&weight.raw_bytes, static_cast<size_t>(data_size));
    weight.raw_bytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(data_size));
    remaining -= kRecordHeaderSize + desc_size + data_size;
    _weights[names[n]] = std::move(weight);
    if (remaining < 1) return true;
    p = data + data_size;
  }
}

}  // namespace tarvel2onnx
