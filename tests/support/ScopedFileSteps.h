#pragma once

#include "files/FileSteps.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

// While it lives, records every file step taken and makes chosen ones fail: each entry of
// `failing` is a step's name and which of its calls fails (1: the first).
class ScopedFileSteps
{
public:
    explicit ScopedFileSteps(std::vector<std::pair<std::string, int>> failing = {})
        : m_failing(std::move(failing))
    {
        FileSteps::SetHook([this](const char *step) {
            m_taken.emplace_back(step);
            const int call = ++m_calls[step];
            for (const auto &[name, nth] : m_failing)
                if (name == step && nth == call)
                    return true;
            return false;
        });
    }
    ~ScopedFileSteps() { FileSteps::SetHook({}); }
    ScopedFileSteps(const ScopedFileSteps &) = delete;
    ScopedFileSteps &operator=(const ScopedFileSteps &) = delete;

    /// The steps taken so far, in order.
    const std::vector<std::string> &Taken() const { return m_taken; }

private:
    std::vector<std::pair<std::string, int>> m_failing;
    std::vector<std::string> m_taken;
    std::map<std::string, int> m_calls;
};
