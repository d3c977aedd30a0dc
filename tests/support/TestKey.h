#pragma once
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <string>

namespace qavra::test {

// A random 16-byte key of the running test's own. A process never repeats a connection id under one key, so
// tests that count connection ids from 0 must not share a key with an earlier test of the same binary.
inline const std::string& perTestKey() {
    static std::mutex mutex;
    static std::map<std::string, std::string> keys;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
    std::lock_guard lock(mutex);
    std::string& key = keys[name];
    if (key.empty()) {
        std::random_device random;
        while (key.size() < 16) key.push_back(static_cast<char>(1 + random() % 255));
    }
    return key;
}

}  // namespace qavra::test
