// The bytes libFuzzer hands a target, taken apart field by field. Reads past
// the end give zeros and empty strings, so every input means something.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vxa::fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return offset_ >= size_; }

    uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }

    uint32_t Number32()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= static_cast<uint32_t>(Byte()) << (8 * i);
        }
        return value;
    }

    uint64_t Number64() { return Number32() | static_cast<uint64_t>(Number32()) << 32; }

    // A length-prefixed run of bytes, at most limit long.
    std::vector<uint8_t> Bytes(size_t limit)
    {
        const size_t wanted = Byte() | static_cast<size_t>(Byte()) << 8;
        const size_t count = std::min({wanted, limit, size_ - std::min(offset_, size_)});
        std::vector<uint8_t> bytes(data_ + offset_, data_ + offset_ + count);
        offset_ += count;
        return bytes;
    }

    // UTF-16 text from a length-prefixed run of bytes, two to a character.
    std::u16string Text16(size_t limit)
    {
        const std::vector<uint8_t> bytes = Bytes(limit * 2);
        std::u16string text;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            text.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
        }
        return text;
    }

    // Whatever is left.
    std::string_view Rest()
    {
        const size_t start = std::min(offset_, size_);
        offset_ = size_;
        return std::string_view(reinterpret_cast<const char*>(data_) + start, size_ - start);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

}  // namespace vxa::fuzz
