#include "support/scene.h"

#include "common/constants.h"

namespace vorn::test {

Scene::Scene() : root_(fs::canonical(scratch_.path())), dir_(root_ / "T")
{
    fs::create_directory(dir_);
}

const Scene& Scene::put(std::string_view rel, const Bytes& content, std::int64_t seconds) const
{
    write_file(file(rel), content);
    set_time(file(rel), seconds);
    return *this;
}

const Scene& Scene::put(std::string_view rel, std::string_view text) const
{
    return put(rel, bytes_of(text));
}

const Scene& Scene::put_read_only(std::string_view rel, const Bytes& content) const
{
    put(rel, content);
    set_read_only(file(rel));
    return *this;
}

const Scene& Scene::put_read_only(std::string_view rel, std::string_view text) const
{
    return put_read_only(rel, bytes_of(text));
}

const Scene& Scene::put_with_attributes(std::string_view rel, const Bytes& content,
                                        unsigned bits) const
{
    put(rel, content);
    set_dos_attributes(file(rel), bits);
    return *this;
}

const Scene& Scene::put_with_attributes(std::string_view rel, std::string_view content,
                                        std::string_view text) const
{
    put(rel, content);
    set_attribute_text(file(rel), text);
    return *this;
}

const Scene& Scene::put_hidden(std::string_view rel, std::string_view text) const
{
    return put_with_attributes(rel, bytes_of(text), FA_HIDDEN);
}

const Scene& Scene::put_stamp(std::uint16_t number) const
{
    return put_with_attributes(stamp_file_name, stamp_of(number), FA_HIDDEN);
}

const Scene& Scene::make_dir(std::string_view rel) const
{
    fs::create_directories(file(rel));
    return *this;
}

const Scene& Scene::link(std::string_view rel, std::string_view to) const
{
    fs::create_symlink(to, file(rel));
    return *this;
}

void Scene::clear() const
{
    make_writable(dir_);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
}

const fs::path& Scene::write_patch(const Bytes& archive, const fs::path& stub)
{
    exe_ = fs::canonical(make_patch_executable(bin(), archive, "PATCH.EXE", stub));
    return exe_;
}

RunResult Scene::run(const Bytes& archive, std::string_view keys,
                     std::optional<rlim_t> file_size_limit)
{
    return run_as(archive, {target()}, root_, keys, file_size_limit);
}

RunResult Scene::run(const maker::ArchiveWriter& archive, std::string_view keys,
                     std::optional<rlim_t> file_size_limit)
{
    return run(archive.bytes(), keys, file_size_limit);
}

RunResult Scene::run_as(const Bytes& archive, const std::vector<std::string>& args,
                        const fs::path& cwd, std::string_view keys,
                        std::optional<rlim_t> file_size_limit)
{
    std::vector<std::string> argv{write_patch(archive).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options{.input = keys};
    if (file_size_limit)
        options.prepare = limited(RLIMIT_FSIZE, *file_size_limit);
    return run_program(argv, cwd.empty() ? root_ : cwd, options);
}

Tree Scene::tree() const
{
    Tree all = snapshot(dir_);
    all.erase(stamp_file_name);
    return all;
}

Tree Scene::target_tree() const
{
    return snapshot(dir_);
}

Tree Scene::whole_tree() const
{
    return snapshot(root_);
}

std::optional<Bytes> Scene::stamp() const
{
    if (!fs::exists(file(stamp_file_name)))
        return std::nullopt;
    return read_file(file(stamp_file_name));
}

}  // namespace vorn::test
