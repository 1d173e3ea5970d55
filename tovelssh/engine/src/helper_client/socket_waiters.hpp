// Lists of waiters for one outcome (a socket authorization, a bridge start):
// singly linked through their own next field, kept in arrival order, and
// handed out whole when the outcome is known. The waiters are owned by their
// callers; the list only links them.
#ifndef TOVELSSH_SOCKET_WAITERS_HPP
#define TOVELSSH_SOCKET_WAITERS_HPP

namespace tovelssh_waiters {

template <class Waiter>
void append(Waiter*& first, Waiter*& last, Waiter* waiter) {
  waiter->next = nullptr;
  if (last != nullptr) {
    last->next = waiter;
  } else {
    first = waiter;
  }
  last = waiter;
}

// Empties the list and returns its head, so that the record holding it may
// be freed before anyone is told.
template <class Waiter>
Waiter* take(Waiter*& first, Waiter*& last) {
  Waiter* head = first;
  first = last = nullptr;
  return head;
}

// Calls each waiter of a taken list in order. The next link is read before
// the call: a callback may free its waiter or link it into another list.
template <class Waiter, class Call>
void call_each(Waiter* waiter, Call&& call) {
  while (waiter != nullptr) {
    Waiter* next = waiter->next;
    call(waiter);
    waiter = next;
  }
}

}  // namespace tovelssh_waiters

#endif
