/*
 * An instance's message buffer against a plain queue of strings: whatever
 * mix of pushes, staged appends (a pump's packed receives), partial reads
 * and batch takes, the messages come out whole and in order, and the
 * counts that the state query and back-pressure read agree.
 */
#include <deque>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "platform/kernel/pipes_buffer.h"
#include "platform/kernel/pipes_lock.h"

using qelm::kernel::MessageBuffer;

namespace {

// A case is a script of steps applied to a MessageBuffer and to Model, which keeps the same
// messages as strings plus an offset into the first one. After each step Check compares the two.
// Staged messages are collected in a second buffer and appended in one go, and a take hands
// everything to a third, which is then walked. All three live through the whole script, so later
// steps meet buffers that have been used before.
struct Step {
    char op;     // 'p' push, 'a' append staged, 'r' read part of the front, 't' take all and walk
    int count;   // messages (p, a) or bytes (r)
    int length;  // each message's length (p, a)
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

class Model {
public:
    // The serial number shifts the starting letter, so neighbours of equal length differ: with
    // length 4 the first is "abcd" and the second "bcde". Swapped messages are noticed that way.
    std::string Next(int length) {
        std::string m(static_cast<size_t>(length), '\0');
        for (int i = 0; i < length; ++i) m[static_cast<size_t>(i)] = static_cast<char>('a' + (serial_ + i) % 26);
        ++serial_;
        return m;
    }
    void Check(const MessageBuffer& b) const {
        size_t bytes = 0;
        for (const auto& m : queue) bytes += m.size();
        // The model keeps a partly read front whole. With two messages of 600 and 250 bytes read,
        // the count stays 2, the bytes are 1200 - 250 = 950, and 350 are left in front.
        bytes -= frontRead;
        EXPECT_EQ(b.count(), queue.size());
        EXPECT_EQ(b.bytes(), bytes);
        if (!queue.empty()) {
            const std::string& f = queue.front();
            ASSERT_EQ(b.frontLeft(), f.size() - frontRead);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.frontData()), b.frontLeft()), f.substr(frontRead));
        }
    }
    std::deque<std::string> queue;
    size_t frontRead = 0;

private:
    int serial_ = 0;
};

// In the case with many reads, 23 reads of 300 take 6900 of 12000 bytes, more than half. The
// append of 20 messages then meets 17 waiting ones behind a long consumed stretch.
const Case kCases[] = {
    {"AppendIntoEmptyTakesTheStagedStorage", {{'a', 5, 100}, {'t', 0, 0}}},
    {"AppendBehindWaitingMessages", {{'p', 3, 50}, {'a', 4, 3000}, {'t', 0, 0}}},
    {"AppendBehindAPartlyReadFront", {{'p', 2, 600}, {'r', 250, 0}, {'a', 3, 40}, {'t', 0, 0}}},
    {"AppendsAfterReadsPastHalfTheStorage",
     {{'p', 40, 300}, {'r', 300, 0}, {'r', 300, 0}, {'r', 300, 0}, {'r', 300, 0}, {'r', 300, 0},
      {'r', 300, 0}, {'r', 300, 0}, {'r', 300, 0}, {'r', 300, 0}, {'r', 300, 0}, {'r', 300, 0},
      {'r', 300, 0}, {'r', 300, 0}, {'r', 300, 0}, {'r', 300, 0}, {'r', 300, 0}, {'r', 300, 0},
      {'r', 300, 0}, {'r', 300, 0}, {'r', 300, 0}, {'r', 300, 0}, {'r', 300, 0}, {'r', 300, 0},
      {'a', 20, 1000}, {'t', 0, 0}}},
    {"TakesAgainAfterTheBatchWasWalked",
     {{'a', 21, 3000}, {'t', 0, 0}, {'a', 21, 3000}, {'p', 1, 7}, {'t', 0, 0}, {'p', 2, 9}, {'t', 0, 0}}},
    {"AnEmptyStageAddsNothing", {{'p', 2, 10}, {'a', 0, 0}, {'t', 0, 0}, {'a', 0, 0}, {'t', 0, 0}}},
};

class PipesBuffer : public ::testing::TestWithParam<Case> {};

TEST_P(PipesBuffer, MessagesComeOutWholeAndInOrder) {
    std::lock_guard<std::mutex> g(qelm::kernel::PipeLock());  // the spares' guard, as in the instances
    MessageBuffer buf, staged, batch;
    Model model;
    for (const Step& s : GetParam().steps) {
        switch (s.op) {
        case 'p':
            for (int i = 0; i < s.count; ++i) {
                model.queue.push_back(model.Next(s.length));
                buf.push(reinterpret_cast<const uint8_t*>(model.queue.back().data()), model.queue.back().size());
            }
            break;
        case 'a':
            for (int i = 0; i < s.count; ++i) {
                model.queue.push_back(model.Next(s.length));
                staged.push(reinterpret_cast<const uint8_t*>(model.queue.back().data()), model.queue.back().size());
            }
            buf.append(staged);
            // The append must empty the stage, because the next 'a' step pushes into the same
            // object and would otherwise deliver old messages twice.
            EXPECT_TRUE(staged.empty());
            EXPECT_EQ(staged.bytes(), 0u);
            break;
        case 'r': {
            // A read stops at the end of the front message and never runs into the next; on an
            // empty buffer it becomes 0.
            size_t n = std::min(static_cast<size_t>(s.count), buf.frontLeft());
            buf.consume(n);
            model.frontRead += n;
            if (!model.queue.empty() && model.frontRead == model.queue.front().size()) {
                model.queue.pop_front();
                model.frontRead = 0;
            }
            break;
        }
        case 't': {
            buf.handOver(batch);
            EXPECT_TRUE(buf.empty());
            const uint8_t* p;
            size_t n;
            bool first = true;
            while (batch.next(&p, &n)) {
                ASSERT_FALSE(model.queue.empty());
                // Only the first message of a batch can have been partly read, so only its
                // expected text is shortened. The offset is cleared below for the messages after
                // it.
                std::string want = model.queue.front().substr(first ? model.frontRead : 0);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), want);
                model.queue.pop_front();
                first = false;
                model.frontRead = 0;
            }
            EXPECT_TRUE(model.queue.empty());
            EXPECT_TRUE(batch.empty());
            break;
        }
        }
        model.Check(buf);
    }
}

// The case names become part of the test names, for which GoogleTest accepts only letters, digits
// and underscores, and they must be unique.
INSTANTIATE_TEST_SUITE_P(Steps, PipesBuffer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
