#pragma once

#include <string>

// Which output runs its program on a PRU core. Two outputs that both load a
// program onto one core would stop each other's program and write over each
// other's control block, so an output claims a core before it builds its
// program and keeps the claim until it has stopped the core again.
// Main thread, like the PRU handles.
class PRUCoreClaim {
public:
    PRUCoreClaim() = default;
    ~PRUCoreClaim() { release(); }
    PRUCoreClaim(PRUCoreClaim&& other) noexcept;
    PRUCoreClaim& operator=(PRUCoreClaim&& other) noexcept;
    PRUCoreClaim(const PRUCoreClaim&) = delete;
    PRUCoreClaim& operator=(const PRUCoreClaim&) = delete;

    // Claims core (0 or 1) for owner (the output's name, shown to the user).
    // An empty claim when the core is out of range or already claimed;
    // holder then receives the owner that has it.
    static PRUCoreClaim Claim(int core, const std::string& owner, std::string* holder = nullptr);
    // The output holding the core, "" when it is free.
    static std::string Holder(int core);

    explicit operator bool() const noexcept { return m_core >= 0; }
    int core() const noexcept { return m_core; }
    // Frees the core; an empty claim does nothing.
    void release() noexcept;

private:
    explicit PRUCoreClaim(int core) noexcept : m_core(core) {}

    int m_core = -1;
};
