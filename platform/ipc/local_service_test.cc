// A call to a service in this process: the handler sees the request as a
// service in another process would, from its first byte.
#include "platform/local_service.h"

#include <gtest/gtest.h>

#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/string16.h"

namespace platform {
namespace {

// Replies with the first two int32 values it reads.
class FirstTwoInts : public LocalService {
 public:
  FirstTwoInts() : LocalService(String16("pelquin.test.IFirstTwo")) {}

 protected:
  int32_t onTransaction(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
    int32_t first = 0, second = 0;
    if (int32_t status = data.readInt32(&first); status != STATUS_OK) return status;
    if (int32_t status = data.readInt32(&second); status != STATUS_OK) return status;
    reply->writeInt32(first);
    return reply->writeInt32(second);
  }
};

TEST(LocalServiceTest, HandlerReadsFromTheStartWhereverTheCallerHadRead) {
  sp<IBinder> service = sp<FirstTwoInts>::make();
  Parcel data;
  data.writeInt32(11);
  data.writeInt32(22);
  // The caller has read into its own parcel before sending it.
  ASSERT_EQ(data.readInt32(), 11);
  Parcel reply;
  ASSERT_EQ(service->sendTransaction(1, data, &reply), STATUS_OK);
  EXPECT_EQ(reply.readInt32(), 11);
  EXPECT_EQ(reply.readInt32(), 22);
  // The caller's parcel is left where the caller had it.
  EXPECT_EQ(data.dataPosition(), 4u);

  // One parcel as both request and reply: the handler reads the request.
  ASSERT_EQ(service->sendTransaction(1, data, &data), STATUS_OK);
  EXPECT_EQ(data.readInt32(), 11);
  EXPECT_EQ(data.readInt32(), 22);
}

}  // namespace
}  // namespace platform
