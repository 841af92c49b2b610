// Some events of one WAL fetch, in log order, as a read-only view.
//
// The logger monitor reads each fetch into one immutable list and hands every
// listener a view of the events it kept: a listener's batch costs one
// reference to the fetch, not one per event, so threads that take and drop
// batches at once do not fight over per-event reference counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "pkg/sorveldb/replication_types.h"

namespace vivodareze::services::cluster {

class LoggerEvents {
 public:
  using Fetch = std::vector<::vivodareze::sorveldb::LoggerEvent>;

  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = ::vivodareze::sorveldb::LoggerEvent;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    iterator() = default;
    iterator(const LoggerEvents* list, size_t i) : list_(list), i_(i) {}
    reference operator*() const { return (*list_)[i_]; }
    pointer operator->() const { return &(*list_)[i_]; }
    reference operator[](difference_type n) const { return (*list_)[static_cast<size_t>(difference_type(i_) + n)]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    iterator& operator--() {
      --i_;
      return *this;
    }
    iterator operator--(int) {
      iterator old = *this;
      --i_;
      return old;
    }
    iterator& operator+=(difference_type n) {
      i_ = static_cast<size_t>(difference_type(i_) + n);
      return *this;
    }
    iterator& operator-=(difference_type n) { return *this += -n; }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b) {
      return difference_type(a.i_) - difference_type(b.i_);
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const iterator& a, const iterator& b) { return a.i_ <=> b.i_; }

   private:
    const LoggerEvents* list_ = nullptr;
    size_t i_ = 0;
  };
  using const_iterator = iterator;
  using value_type = ::vivodareze::sorveldb::LoggerEvent;

  LoggerEvents() = default;
  // Every event of `events`, which the view then owns (a batch read from a
  // message, or made by hand).
  LoggerEvents(Fetch events);  // NOLINT(google-explicit-constructor): a list converts as it stands
  LoggerEvents(std::initializer_list<value_type> events) : LoggerEvents(Fetch(events)) {}
  // The events at `positions` (ascending, each below fetch->size()).
  LoggerEvents(std::shared_ptr<const Fetch> fetch, std::vector<uint32_t> positions);
  // The `count` events from `first` on.
  LoggerEvents(std::shared_ptr<const Fetch> fetch, size_t first, size_t count);

  size_t size() const { return positions_.empty() ? count_ : positions_.size(); }
  bool empty() const { return size() == 0; }
  const value_type& operator[](size_t i) const {
    return (*fetch_)[positions_.empty() ? first_ + i : positions_[i]];
  }
  const value_type& front() const { return (*this)[0]; }
  const value_type& back() const { return (*this)[size() - 1]; }
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

  // Whether two views share the fetch they read (for observation).
  bool SharesFetchWith(const LoggerEvents& other) const { return fetch_ && fetch_ == other.fetch_; }

 private:
  std::shared_ptr<const Fetch> fetch_;
  // Either the positions kept, or (when empty) the range [first_, first_ + count_).
  std::vector<uint32_t> positions_;
  size_t first_ = 0;
  size_t count_ = 0;
};

}  // namespace vivodareze::services::cluster
