/*
 * Defines the single Player instance; both queries give fixed idle answers.
 */
#include "playlist/Player.h"

Player Player::INSTANCE;

int Player::GetStatus() {
    return 0;
}

bool Player::IsPlaying() {
    return false;
}
