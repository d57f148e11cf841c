// A file descriptor that is closed on every way out of the scope that owns it.
#ifndef BASE_FILE_DESCRIPTOR_H
#define BASE_FILE_DESCRIPTOR_H

#include "Kernel.h"

#include <sys/syscall.h>

struct FileDescriptor {
    int fd; // negative: none (the call that should have made it failed)

    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor()
    {
        if (fd >= 0)
            kernel(SYS_close, fd); // straight to the kernel: one import fewer to bind (Kernel.h)
    }
};

#endif
