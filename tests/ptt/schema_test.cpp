// The generated message classes: required fields, unknown fields, the schema's shape.
#include <gtest/gtest.h>

#include <string>

#include "ptt/protocal_msg.pb.h"

namespace ptt {
namespace {

// Serializes a complete PingResponse, the control case that must parse when the copy below without
// MaxSynckey does not.
std::string full_ping_rsp() {
  PingResponse rsp;
  rsp.mutable_baseresponse()->set_ret(1);
  rsp.mutable_baseresponse()->mutable_errmsg()->set_string("k");
  rsp.mutable_currentsynckey()->set_ilen(1);
  rsp.mutable_maxsynckey()->set_ilen(1);
  return rsp.SerializeAsString();
}

TEST(Schema, MissingRequiredFieldFailsTheWholeParse) {
  PingResponse partial;
  partial.mutable_baseresponse()->set_ret(1);
  partial.mutable_baseresponse()->mutable_errmsg()->set_string("k");
  partial.mutable_currentsynckey()->set_ilen(1);
  std::string bytes;
  ASSERT_TRUE(partial.SerializePartialToString(&bytes));  // no MaxSynckey
  PingResponse rsp;
  // Parsing fails as a whole on a missing required field rather than returning a partly filled
  // message.
  EXPECT_FALSE(rsp.ParseFromString(bytes));
  EXPECT_TRUE(PingResponse().ParseFromString(full_ping_rsp()));
}

TEST(Schema, UnknownFieldFromANewerServerIsIgnored) {
  std::string bytes = full_ping_rsp();
  bytes += std::string("\xA0\x06\x2A", 3);  // field 100, varint 42
  PingResponse rsp;
  // The parser accepts the unknown field and still fills the known ones, which the errmsg check
  // confirms.
  ASSERT_TRUE(rsp.ParseFromString(bytes));
  EXPECT_EQ(rsp.baseresponse().errmsg().string(), "k");
}

TEST(Schema, ShapeOfThePackage) {
  const auto* file = PingRequest::descriptor()->file();
  EXPECT_EQ(file->package(), "ptt");
  // Exact counts pin the generated schema, so adding or removing a message, enum, service or
  // extension makes this test fail until it is updated.
  EXPECT_EQ(file->message_type_count(), 200);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  // Declaration order is not number order here: seqs (4) comes before masterip (3).
  const auto* push = PushGroupMemberStatusReq::descriptor();
  // field(i) indexes fields in declaration order, so index 2 holds number 4 and index 3 holds
  // number 3.
  ASSERT_EQ(push->field_count(), 4);
  EXPECT_EQ(push->field(2)->name(), "seqs");
  EXPECT_EQ(push->field(2)->number(), 4);
  EXPECT_EQ(push->field(3)->name(), "masterip");
  EXPECT_EQ(push->field(3)->number(), 3);
}

}  // namespace
}  // namespace ptt
