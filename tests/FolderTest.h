#pragma once
// A test fixture with a fresh folder of its own below /tmp (m_dir), removed with everything in
// it after each test; a test does not start when the folder cannot be made.
#include <gtest/gtest.h>

#include "TestSupport.h"

#include <string>

namespace VykTest {

class FolderTest : public ::testing::Test {
protected:
    explicit FolderTest(const char* prefix) : m_folder(prefix), m_dir(m_folder.Path()) {}
    void SetUp() override { ASSERT_FALSE(m_dir.empty()); }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    TempFolder m_folder;
    const std::string m_dir;
};

} // namespace VykTest
