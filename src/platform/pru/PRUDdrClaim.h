#pragma once

#include <cstdint>
#include <string>

// Which output writes which bytes of the DDR region the PRU programs share.
// Outputs on different cores share the one region: a pixel-string output's
// frame buffers grow from its start, the serial output's frame lies near its
// end, and two that overlapped would each send the other's bytes. An output
// claims its bytes (offsets into the region) before it writes them and keeps
// the claim until its program has stopped. Main thread, like the PRU handles.
class PRUDdrClaim {
public:
    PRUDdrClaim() = default;
    ~PRUDdrClaim() { release(); }
    PRUDdrClaim(PRUDdrClaim&& other) noexcept;
    PRUDdrClaim& operator=(PRUDdrClaim&& other) noexcept;
    PRUDdrClaim(const PRUDdrClaim&) = delete;
    PRUDdrClaim& operator=(const PRUDdrClaim&) = delete;

    // Claims length bytes from offset for owner (the output's name, shown to
    // the user). An empty claim when they overlap bytes another output
    // claimed; holder then receives that owner. Nothing overlaps an empty
    // range.
    static PRUDdrClaim Claim(uint64_t offset, uint64_t length, const std::string& owner, std::string* holder = nullptr);

    explicit operator bool() const noexcept { return m_id != 0; }
    // Frees the bytes; an empty claim does nothing.
    void release() noexcept;

private:
    explicit PRUDdrClaim(uint64_t id) noexcept : m_id(id) {}

    uint64_t m_id = 0;
};
