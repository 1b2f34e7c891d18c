// The page's routes. Hash routing: the program serves one entry file, and the location after "#"
// never reaches the asset handler.
import { createHashRouter, Navigate, RouterProvider } from "react-router";
import { RootScreen } from "../screens/root/RootScreen";

const router = createHashRouter([
  { path: "/", element: <RootScreen /> },
  { path: "*", element: <Navigate to="/" replace /> },
]);

export function AppRoutes() {
  return <RouterProvider router={router} />;
}
