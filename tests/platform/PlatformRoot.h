#pragma once
// Points the platform root at a fresh temporary folder for one test.
#include "platform/Root.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>

class PlatformRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vyk_root_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_dir = tmpl;
        ASSERT_TRUE(VykPlatform::SetRoot(m_dir));
    }
    void TearDown() override
    {
        const std::string cmd = "rm -rf '" + m_dir + "'";
        (void)std::system(cmd.c_str());
    }
    std::string m_dir;
};
