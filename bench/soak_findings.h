// SPDX-License-Identifier: MIT
// What the soak found wrong: how many discrepancies, and the first few in
// words. Any thread may add one; nothing is allocated after it is made, so
// that recording a finding changes none of the figures it is judged by.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <string>

class findings {
  public:
    findings() = default;
    findings(const findings &) = delete;
    findings &operator=(const findings &) = delete;

    __attribute__((format(printf, 2, 3))) void add(const char *format, ...)
    {
        (void)pthread_mutex_lock(&lock_);
        if (count_ < kept) {
            va_list arguments;
            va_start(arguments, format);
            (void)std::vsnprintf(first_[count_], sizeof first_[count_], format, arguments);
            va_end(arguments);
        }
        ++count_;
        (void)pthread_mutex_unlock(&lock_);
    }

    long count() const
    {
        (void)pthread_mutex_lock(&lock_);
        const long n = count_;
        (void)pthread_mutex_unlock(&lock_);
        return n;
    }

    // The first few, joined by "; ".
    std::string first_few() const
    {
        std::string text;
        (void)pthread_mutex_lock(&lock_);
        for (long i = 0; i < count_ && i < kept; ++i)
            text += (i > 0 ? "; " : "") + std::string(first_[i]);
        (void)pthread_mutex_unlock(&lock_);
        return text;
    }

  private:
    static constexpr long kept = 4;
    mutable pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    long count_ = 0;
    char first_[kept][200] = {};
};
