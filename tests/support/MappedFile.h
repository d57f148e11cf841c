// How the programs name the library file they mapped: its real path, its
// device and its inode, as the health header and SealProbe --library say.
#ifndef TESTS_SUPPORT_MAPPED_FILE_H
#define TESTS_SUPPORT_MAPPED_FILE_H

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>

// "PATH (device MAJOR:MINOR, inode N)" for the file that path leads to.
inline std::string mappedFileText(const std::string &path)
{
    const std::string file = std::filesystem::canonical(path).string();
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return file + " (not found)";
    return file + " (device " + std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev)) +
           ", inode " + std::to_string(info.st_ino) + ")";
}

// The labels of library_info for that file, after path=.
inline std::string mappedFileLabels(const std::string &path)
{
    const std::string file = std::filesystem::canonical(path).string();
    struct stat info {};
    ::stat(file.c_str(), &info);
    return "path=\"" + file + "\",device=\"" + std::to_string(major(info.st_dev)) + ":" +
           std::to_string(minor(info.st_dev)) + "\",inode=\"" + std::to_string(info.st_ino) + "\"";
}

#endif
