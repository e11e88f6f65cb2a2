// The framework schema as compiled into the library: its registered descriptor and how its
// messages parse. Bytes are built with protobuf's own serialisation plus a small wire-format
// writer for encodings the message classes cannot produce (invalid enums, repeated singular
// fields, unpacked/packed mixtures, unknown field numbers).

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.pb.h>

#include <functional>
#include <string>

#include "kvx_tarvel.pb.h"

namespace proto = tarvel2onnx::framework::proto;

namespace {

// Minimal protobuf wire-format writer.
struct Wire {
  std::string bytes;
  // Writes seven bits at a time, lowest first, with the top bit set on each byte but the last. For
  // example 300 becomes AC 02. The loop tests at its end so that 0 still gives one byte.
  Wire& Varint(uint64_t v) {
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      bytes.push_back(static_cast<char>(b | (v ? 0x80 : 0)));
    } while (v);
    return *this;
  }
  // The tag is the field number shifted by three, with wire type 0 in the low bits. A negative
  // value is widened to 64 bits and so takes ten bytes, as protobuf does for int32 and enums.
  Wire& Int(int field, int64_t v) {
    return Varint(uint64_t(field) << 3).Varint(static_cast<uint64_t>(v));
  }
  // Wire type 2: tag, length, then the data, so field 1 with "v" becomes 0A 01 76. Strings,
  // sub-messages and packed lists share this form.
  Wire& Bytes(int field, const std::string& data) {
    Varint((uint64_t(field) << 3) | 2).Varint(data.size());
    bytes += data;
    return *this;
  }
  Wire& Msg(int field, const Wire& inner) { return Bytes(field, inner.bytes); }
};

// A well-formed program whose one variable carries the given VarType bytes.
std::string ProgramWithVarType(const Wire& var_type) {
  // The name, idx and parent_idx are filled in, so whether the program parses depends on the given
  // type bytes alone.
  Wire var;
  var.Bytes(1, "v").Msg(2, var_type);
  Wire block;
  block.Int(1, 0).Int(2, -1).Msg(3, var);
  return Wire().Msg(1, block).bytes;
}

std::string ProgramWithOp(const proto::OpDesc& op) {
  proto::ProgramDesc program;
  auto* block = program.add_blocks();
  block->set_idx(0);
  block->set_parent_idx(-1);
  *block->add_ops() = op;
  // The partial form skips the check for required fields, so a deliberately incomplete operator
  // can still be turned into bytes.
  return program.SerializePartialAsString();
}

}  // namespace

TEST(Schema, RegisteredDescriptor) {
  const auto* file = proto::ProgramDesc::descriptor()->file();
  EXPECT_EQ(file->name(), "kvx_tarvel.proto");
  EXPECT_EQ(file->package(), "tarvel2onnx.framework.proto");
  EXPECT_EQ(file->dependency_count(), 0);
  google::protobuf::FileDescriptorProto fdp;
  file->CopyTo(&fdp);
  // The size of the whole serialised descriptor serves as a cheap fingerprint: adding or removing
  // a field in the schema changes it, and this number has to be updated with it.
  EXPECT_EQ(fdp.SerializeAsString().size(), 4425u);
  const char* top[] = {"Version", "Complex",   "Scalar",    "OpDesc",       "OpProto",    "VarType",
                       "VarDesc", "BlockDesc", "OpVersion", "OpVersionMap", "ProgramDesc"};
  // Stops on a mismatch, since the loop below indexes eleven messages.
  ASSERT_EQ(file->message_type_count(), 11);
  int nested = 0;
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(file->message_type(i)->name(), top[i]);
    // Counts direct children only; a message nested two levels deep would not add to the sum.
    nested += file->message_type(i)->nested_type_count();
  }
  EXPECT_EQ(nested, 11);
  EXPECT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(proto::OpDesc_Attr::descriptor()->full_name(),
            "tarvel2onnx.framework.proto.OpDesc.Attr");
  // The registered pool knows the file by name.
  EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindFileByName("kvx_tarvel.proto"),
            nullptr);
}

TEST(Schema, ParseOutcomes) {
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  };
  proto::OpDesc op;
  op.set_type("relu");
  auto* attr = op.add_attrs();
  attr->set_name("a");
  attr->set_type(proto::INT);
  // Each variant copies the complete operator and breaks one thing, so a failed parse can be
  // traced to that field.
  proto::OpDesc no_type = op;
  no_type.clear_type();
  proto::OpDesc no_attr_name = op;
  no_attr_name.mutable_attrs(0)->clear_name();
  proto::OpDesc no_parameter = op;
  // The new input has an argument but no parameter name.
  no_parameter.add_inputs()->add_arguments("x");
  proto::ProgramDesc no_parent;
  no_parent.add_blocks()->set_idx(0);
  proto::ProgramDesc no_var_name;
  auto* b = no_var_name.add_blocks();
  b->set_idx(0);
  b->set_parent_idx(-1);
  b->add_vars()->mutable_type()->set_type(proto::VarType::FP32);
  Wire attr_type18;
  // Written by hand because 18 is not a value of the enum and the generated setter does not accept
  // it.
  attr_type18.Bytes(1, "a").Int(2, 18);
  // In proto2 an unknown enum value is moved to the unknown fields. A required field is then
  // missing, so types 16, -1 and 32 fail the parse while 5 and 31 pass. In the last row the block
  // takes 13 bytes, but after the tag and the length only one of them is left.
  const Case cases[] = {
      {"zero bytes", "", true},
      {"VarType 5", ProgramWithVarType(Wire().Int(1, 5)), true},
      {"VarType 16", ProgramWithVarType(Wire().Int(1, 16)), false},
      {"VarType -1", ProgramWithVarType(Wire().Int(1, -1)), false},
      {"VarType 32", ProgramWithVarType(Wire().Int(1, 32)), false},
      {"VarType 31", ProgramWithVarType(Wire().Int(1, 31)), true},
      {"tensor without data_type",
       ProgramWithVarType(Wire().Int(1, 7).Msg(3, Wire().Msg(1, Wire().Int(2, 3)))), false},
      {"well-formed operator", ProgramWithOp(op), true},
      {"attr type 18",
       Wire()
           .Msg(1, Wire().Int(1, 0).Int(2, -1).Msg(4, Wire().Bytes(3, "relu").Msg(4, attr_type18)))
           .bytes,
       false},
      {"attr without name", ProgramWithOp(no_attr_name), false},
      {"op without type", ProgramWithOp(no_type), false},
      {"var without parameter", ProgramWithOp(no_parameter), false},
      {"block without parent_idx", no_parent.SerializePartialAsString(), false},
      {"var without name", no_var_name.SerializePartialAsString(), false},
      {"reserved fields 2 and 3", Wire().Int(2, 7).Bytes(3, "x").bytes, true},
      {"truncated length", Wire().Msg(1, Wire().Int(1, 0).Int(2, -1)).bytes.substr(0, 3), false},
  };
  for (const auto& c : cases) {
    proto::ProgramDesc program;
    EXPECT_EQ(program.ParseFromString(c.bytes), c.ok) << c.what;
  }
  proto::VarType::TensorDesc desc;
  // Zero bytes are enough for a ProgramDesc, the first case above, but not for a message that
  // itself has a required field.
  EXPECT_FALSE(desc.ParseFromString(""));  // data_type is required
}

TEST(Schema, DecodedValues) {
  // Tuple element 16 goes to the unknown fields; the others stay.
  proto::VarType tuple;
  // The elements are 5, 16 and 3. As 16 is not a known type, 3 moves up to index 1.
  ASSERT_TRUE(
      tuple.ParseFromString(Wire().Int(1, 18).Msg(7, Wire().Int(1, 5).Int(1, 16).Int(1, 3)).bytes));
  ASSERT_EQ(tuple.tuple().element_type_size(), 2);
  EXPECT_EQ(tuple.tuple().element_type(1), proto::VarType::INT64);

  // Packed and unpacked dims in one message; a singular field twice keeps the last value.
  Wire packed;
  // The packed payload is the bare numbers 4 and 5 without tags; the length prefix comes from
  // Bytes below.
  packed.Varint(4).Varint(5);
  proto::VarType::TensorDesc desc;
  // A parser has to accept both encodings of a repeated field and keep the order on the wire,
  // which gives 3, then 4 and 5, then 6. For data_type 5 comes after 2 and wins.
  ASSERT_TRUE(desc.ParseFromString(
      Wire().Int(1, 2).Int(2, 3).Bytes(2, packed.bytes).Int(2, 6).Int(1, 5).bytes));
  EXPECT_EQ(std::vector<int64_t>(desc.dims().begin(), desc.dims().end()),
            (std::vector<int64_t>{3, 4, 5, 6}));
  EXPECT_EQ(desc.data_type(), proto::VarType::FP32);

  // A sub-message given twice is merged.
  proto::VarType merged;
  // The first copy holds only the tensor and the second only the level. Both survive, and required
  // fields are checked on the merged result.
  ASSERT_TRUE(merged.ParseFromString(
      Wire().Int(1, 7).Msg(3, Wire().Msg(1, Wire().Int(1, 5))).Msg(3, Wire().Int(2, 2)).bytes));
  EXPECT_EQ(merged.lod_tensor().tensor().data_type(), proto::VarType::FP32);
  EXPECT_EQ(merged.lod_tensor().lod_level(), 2);

  // Defaults of absent fields.
  proto::ProgramDesc program;
  ASSERT_TRUE(program.ParseFromString(Wire().Msg(1, Wire().Int(1, 0).Int(2, -1)).bytes));
  EXPECT_EQ(program.blocks(0).forward_block_idx(), -1);
  EXPECT_FALSE(program.has_version());
  proto::VarType::LoDTensorDesc lod;
  EXPECT_EQ(lod.lod_level(), 0);
  proto::OpDesc::Attr attr;
  // Reading an absent sub-message returns its default instance and does not create it, so
  // has_scalar is still false afterwards.
  EXPECT_EQ(attr.scalar().type(), proto::Scalar::BOOLEAN);
  EXPECT_FALSE(attr.has_scalar());
  EXPECT_EQ(attr.type(), proto::INT);

  // Reserved field numbers stay unknown.
  proto::ProgramDesc reserved;
  ASSERT_TRUE(reserved.ParseFromString(Wire().Int(2, 7).bytes));
  // The parse succeeds and the value is kept as an unknown field, not dropped.
  EXPECT_EQ(reserved.GetReflection()->GetUnknownFields(reserved).field_count(), 1);
}
