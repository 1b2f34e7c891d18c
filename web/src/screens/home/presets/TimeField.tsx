// A 24-hour time typed as four digits: "1926" is 19:26, the colon comes by itself. The field starts
// empty when it takes the focus, the current time shown as its placeholder, so what is typed never
// lands beside the old digits (a click in a web view drops any selection made on focus). The value
// given and answered is "HH:MM"; a text that is no time when the field is left keeps the value.
import { useState, type CSSProperties } from "react";
import { shapeTypedTime, typedTime } from "./presetModel";

export interface TimeFieldProps {
  value: string;
  onChange: (value: string) => void;
  disabled?: boolean;
  className?: string;
  style?: CSSProperties;
}

export function TimeField({ value, onChange, disabled, className, style }: TimeFieldProps) {
  // The text being typed, while the field has the focus.
  const [typing, setTyping] = useState<string | null>(null);
  return (
    <input
      type="text"
      inputMode="numeric"
      autoComplete="off"
      placeholder={typing === "" ? value : "hh:mm"}
      className={className}
      style={style}
      disabled={disabled}
      value={typing ?? value}
      onFocus={() => setTyping("")}
      onChange={(e) => {
        const text = shapeTypedTime(e.target.value);
        setTyping(text);
        const time = typedTime(text, false);
        if (time !== null && time !== value) onChange(time);
      }}
      onBlur={() => {
        const time = typing === null ? null : typedTime(typing, true);
        if (time !== null && time !== value) onChange(time);
        setTyping(null);
      }}
    />
  );
}
