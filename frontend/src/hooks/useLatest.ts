import { useRef } from "react";

// The value of the last render, for callbacks that must stay the same function yet read what the
// page shows now (an event handler subscribed once, a load started from an effect).
export function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
